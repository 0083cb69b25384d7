#pragma once
#include "Shared/Portable/Vantreel/Threads/Callable.h"

// What runs at the end of every thread that Thread, ThreadGroup, BackgroundWorker and
// RunOnDetachedThread start, on that thread, after its body: the thread-exit handlers in the order
// of registration. The first handler is always RunThreadLocalCleanups, which deletes the ending
// thread's per-thread values (ThreadLocalPtr.h). Both lists are process-wide, made on first use and
// kept until the process ends. Threads: registration may happen on any thread, but belongs to
// start-up.

using ThreadExitHandler = void (*)();

// Appends the handler; it runs on every thread that ends after this call.
void RegisterThreadExitHandler(ThreadExitHandler handler);
// Runs every handler, in registration order, on the calling thread.
void RunThreadExitHandlers();

// Appends a per-thread clean-up (a ThreadLocalPtr registers itself), whose Run deletes the calling
// thread's value. The clean-up must be withdrawn before it is destroyed.
void RegisterThreadLocalCleanup(Callable<>& cleanup);
void WithdrawThreadLocalCleanup(Callable<>& cleanup) noexcept;
// Runs every registered clean-up, in registration order, on the calling thread.
void RunThreadLocalCleanups();
