#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Threads/Callable.h"

// Starting and joining the relay's own threads. A thread runs its body's Run and then the
// thread-exit handlers (ThreadExitHandlers.h). An exception that leaves Run ends the process
// (std::terminate), so bodies catch per step and log. A thread that cannot start raises
// WindowsPlatform::ThreadError (ThreadPoolError for a detached one) and leaves nothing behind;
// failing joins raise Windows::Error. Threads: a handle belongs to the one thread that owns it.

// A started, joinable thread (pthread_t); kNoThread is none.
using NativeThreadHandle = unsigned long;
inline constexpr NativeThreadHandle kNoThread = 0;

// Starts a thread that runs the body; stackBytes 0 gives the default stack. The body must outlive
// the thread. The caller joins the handle (JoinThread) or hands it to an owner that does.
NativeThreadHandle CreateThreadForCallable(Callable<>& body, std::size_t stackBytes = 0);
// Waits without limit for the thread to end and releases it; kNoThread does nothing.
void JoinThread(NativeThreadHandle thread);
// True when the thread has ended (then it is released and the handle is spent) or is kNoThread;
// false, at once, while it runs.
bool TryJoinThread(NativeThreadHandle thread);

// The owner of one started thread, which it joins when destroyed: its owner must first make the
// body end (set the event its loop waits on, ask its interruptor to stop), else the destruction
// waits for ever. Moved, never copied.
class Thread {
 public:
  Thread() noexcept = default;
  // Starts a thread running the body (default stack).
  explicit Thread(Callable<>& body);
  Thread(Thread&& other) noexcept : handle_(other.Release()) {}
  // Joins the thread this owner held, then takes over the other's.
  Thread& operator=(Thread&& other);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool IsEmpty() const noexcept { return handle_ == kNoThread; }
  NativeThreadHandle Handle() const noexcept { return handle_; }
  // Joins now (when a thread is held); the owner is empty afterwards.
  void Join();
  // Gives up the handle without joining; the caller joins it.
  NativeThreadHandle Release() noexcept;

 private:
  NativeThreadHandle handle_ = kNoThread;
};

// Thread(body): the owner keeps both the Thread and the body.
Thread StartThread(Callable<>& body);

// Runs function(argument) on a thread that nobody joins. An exception that leaves the function is
// written as a critical line through FoundationLog and ends only that thread. Whatever the
// argument points to must outlive the call.
void RunOnDetachedThread(void (*function)(void*), void* argument);

// Sleeps at least the milliseconds of the process's clock (CurrentClock, Time/Clock.h).
void SleepMilliseconds(std::uint32_t milliseconds);
