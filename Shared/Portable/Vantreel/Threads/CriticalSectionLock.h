#pragma once
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// A scoped holder of one entered Mutex: it leaves the Mutex when destroyed. Moved, never copied; a
// moved-from holder holds nothing. Threads: stays on the thread that entered the Mutex.
class CriticalSectionLock {
 public:
  // Blocks until the Mutex is entered.
  explicit CriticalSectionLock(Mutex& mutex) : mutex_(&mutex) { mutex.Enter(); }
  // A holder of the Mutex when it was free or held by this thread already; a holder of nothing,
  // at once, when another thread holds it.
  static CriticalSectionLock TryEnter(Mutex& mutex) {
    CriticalSectionLock lock;
    if (mutex.TryEnter()) {
      lock.mutex_ = &mutex;
    }
    return lock;
  }

  CriticalSectionLock(CriticalSectionLock&& other) noexcept : mutex_(other.mutex_) {
    other.mutex_ = nullptr;
  }
  // Leaves what this holder held, then takes over the other's Mutex.
  CriticalSectionLock& operator=(CriticalSectionLock&& other) noexcept {
    if (this != &other) {
      Leave();
      mutex_ = other.mutex_;
      other.mutex_ = nullptr;
    }
    return *this;
  }
  ~CriticalSectionLock() { Leave(); }

  bool IsHeld() const noexcept { return mutex_ != nullptr; }
  explicit operator bool() const noexcept { return IsHeld(); }
  // Leaves the Mutex now (when held); the holder then holds nothing.
  void Leave() noexcept {
    if (mutex_ != nullptr) {
      mutex_->Leave();
      mutex_ = nullptr;
    }
  }

 private:
  CriticalSectionLock() noexcept = default;

  Mutex* mutex_ = nullptr;
};
