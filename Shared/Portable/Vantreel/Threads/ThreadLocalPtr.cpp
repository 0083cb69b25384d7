#include "Shared/Portable/Vantreel/Threads/ThreadLocalPtr.h"

#include <pthread.h>

#include <type_traits>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Threads/ThreadExitHandlers.h"

static_assert(std::is_same_v<pthread_key_t, unsigned int>);

ThreadLocalSlot::ThreadLocalSlot(DisposeFunction dispose) : key_(0), dispose_(dispose) {
  // The key's destructor disposes the values of threads that end without the exit handlers (the
  // main thread, threads of libraries); the exit handlers clear the value first, so it never runs
  // twice for one value.
  RaiseWindowsError(static_cast<std::uint32_t>(pthread_key_create(&key_, dispose)));
}

ThreadLocalSlot::~ThreadLocalSlot() {
  WithdrawThreadLocalCleanup(*this);  // in case the complete object's constructor failed
  void* const value = pthread_getspecific(key_);
  if (value != nullptr) {
    pthread_setspecific(key_, nullptr);
    dispose_(value);
  }
  pthread_key_delete(key_);
}

void ThreadLocalSlot::RegisterCleanup() { RegisterThreadLocalCleanup(*this); }

void ThreadLocalSlot::WithdrawCleanup() noexcept { WithdrawThreadLocalCleanup(*this); }

void ThreadLocalSlot::Run() {
  void* const value = pthread_getspecific(key_);
  if (value != nullptr) {
    pthread_setspecific(key_, nullptr);
    dispose_(value);
  }
}

void* ThreadLocalSlot::Value() const noexcept { return pthread_getspecific(key_); }

void ThreadLocalSlot::ReplaceValue(void* value) {
  void* const previous = pthread_getspecific(key_);
  if (value == previous) {
    return;
  }
  const int result = pthread_setspecific(key_, value);
  if (result != 0) {
    if (value != nullptr) {
      dispose_(value);
    }
    RaiseWindowsError(static_cast<std::uint32_t>(result));
  }
  if (previous != nullptr) {
    dispose_(previous);
  }
}
