#pragma once
#include <mutex>

// The relay's lock: re-entrant for the thread that holds it, blocking, without time-out. Taken
// through CriticalSectionLock, CriticalSectionHold or MutexGuarded rather than directly. Neither
// copied nor moved; it lives as long as the object that contains it. Threads: any; every Enter (and
// every TryEnter that succeeds) is paired with one Leave on the same thread.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Enter() { mutex_.lock(); }
  // Enters when the lock is free or already held by this thread; false at once otherwise.
  bool TryEnter() { return mutex_.try_lock(); }
  void Leave() noexcept { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};
