/*
 * Wraps pthreads: both kinds of thread go through Start, which builds the attributes and returns
 * an error number that the callers turn into exceptions. A joinable thread borrows its body, while
 * a detached one receives a heap record and frees it itself. Both entry functions finish with the
 * thread-exit handlers. A Thread object holds one handle and sets it to kNoThread once joined or
 * released, so no handle is joined twice.
 */
#include "Shared/Portable/Vantreel/Threads/Thread.h"

#include <errno.h>
#include <pthread.h>

#include <memory>
#include <type_traits>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/ThreadExitHandlers.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

// The header spells the handle type out without including pthread.h; this stops the build where
// the two types differ.
static_assert(std::is_same_v<pthread_t, NativeThreadHandle>);

namespace {

// Carries both values through the single void* that a pthread start function receives.
struct DetachedStart {
  void (*function)(void*);
  void* argument;
};

// No exception may leave a thread's start function: one that leaves Run ends the process here.
void* ThreadMain(void* body) noexcept {
  static_cast<Callable<>*>(body)->Run();
  RunThreadExitHandlers();
  return nullptr;
}

void* DetachedThreadMain(void* start) noexcept {
  {
    // The inner scope frees the record before the exit handlers run.
    const std::unique_ptr<DetachedStart> record(static_cast<DetachedStart*>(start));
    RunAtBoundary({"Detached thread function failed: "},
                  [&record] { record->function(record->argument); });
  }
  RunThreadExitHandlers();
  return nullptr;
}

// Starts the thread; the error number of a refused start, or 0.
int Start(pthread_t& thread, void* (*main)(void*) noexcept, void* argument, std::size_t stackBytes,
          bool detached) {
  pthread_attr_t attributes;
  int result = pthread_attr_init(&attributes);
  if (result != 0) {
    return result;
  }
  if (stackBytes != 0) {
    result = pthread_attr_setstacksize(&attributes, stackBytes);
  }
  // Each step runs only if the earlier ones succeeded, so the first error is the one returned and
  // no thread is started after it.
  if (result == 0 && detached) {
    result = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  }
  if (result == 0) {
    result = pthread_create(&thread, &attributes, main, argument);
  }
  pthread_attr_destroy(&attributes);
  return result;
}

// For destructors, which must not raise: a join that fails (a thread that would join itself) is
// logged and the thread is detached instead.
void JoinThreadInDestructor(NativeThreadHandle thread) noexcept {
  const int result = pthread_join(thread, nullptr);
  if (result != 0) {
    FoundationLog::Write(
        kCriticalChannel,
        FormatText("A thread owner could not join its thread: {error}", WindowsErrorText(result)));
    // A detached thread gives back its resources when it ends, without a join.
    pthread_detach(thread);
  }
}

}  // namespace

NativeThreadHandle CreateThreadForCallable(Callable<>& body, std::size_t stackBytes) {
  pthread_t thread{};
  const int result = Start(thread, &ThreadMain, &body, stackBytes, false);
  if (result != 0) {
    // pthread functions return their error number instead of setting errno, so the result itself
    // is passed on.
    throw WindowsPlatform::ThreadError(static_cast<std::uint32_t>(result));
  }
  return thread;
}

void JoinThread(NativeThreadHandle thread) {
  if (thread != kNoThread) {
    RaiseWindowsError(static_cast<std::uint32_t>(pthread_join(thread, nullptr)));
  }
}

bool TryJoinThread(NativeThreadHandle thread) {
  if (thread == kNoThread) {
    return true;
  }
  const int result = pthread_tryjoin_np(thread, nullptr);
  // EBUSY means the thread is still running: the handle stays valid and can be tried again.
  if (result == EBUSY) {
    return false;
  }
  RaiseWindowsError(static_cast<std::uint32_t>(result));
  return true;
}

Thread::Thread(Callable<>& body) : handle_(CreateThreadForCallable(body)) {}

Thread& Thread::operator=(Thread&& other) {
  if (this != &other) {
    // Joining comes first: if it raises, the other owner still holds its thread.
    Join();
    handle_ = other.Release();
  }
  return *this;
}

Thread::~Thread() {
  if (handle_ != kNoThread) {
    JoinThreadInDestructor(handle_);
  }
}

void Thread::Join() {
  JoinThread(handle_);
  // Not reached when the join raises, so the handle is then kept.
  handle_ = kNoThread;
}

NativeThreadHandle Thread::Release() noexcept {
  const NativeThreadHandle handle = handle_;
  handle_ = kNoThread;
  return handle;
}

Thread StartThread(Callable<>& body) { return Thread(body); }

void RunOnDetachedThread(void (*function)(void*), void* argument) {
  auto record = std::make_unique<DetachedStart>(DetachedStart{function, argument});
  pthread_t thread{};
  // On a refused start the unique_ptr still owns the record and frees it as the exception leaves.
  if (Start(thread, &DetachedThreadMain, record.get(), 0, true) != 0) {
    throw ThreadPoolError();
  }
  // The new thread may have freed the record already; release only forgets the pointer and does
  // not touch the memory.
  record.release();  // the thread frees it
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  // Milliseconds to microseconds, widened first: 5,000,000 ms gives 5,000,000,000, which 32 bits
  // cannot hold.
  CurrentClock().Sleep(std::int64_t{milliseconds} * 1000);
}
