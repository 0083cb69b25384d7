#pragma once
#include <type_traits>
#include <utility>

#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// A value together with the Mutex that guards it: the value is reached only through an accessor
// that holds the Mutex for as long as it lives.
//   MutexGuarded<std::map<Key, Value>> table;
//   { auto locked = table.Lock(); locked->emplace(key, value); }
// Threads: any thread; the Mutex is re-entrant, so a thread may hold two accessors at once.
template <class T>
class MutexGuarded {
 public:
  // A holder of the value and of an entered Mutex; moved, never copied. Do not keep pointers to
  // the value beyond its life.
  template <class V>
  class Accessor {
   public:
    V& operator*() const noexcept { return *value_; }
    V* operator->() const noexcept { return value_; }
    V* Get() const noexcept { return value_; }

   private:
    friend class MutexGuarded;
    Accessor(V* value, Mutex& mutex) : value_(value), lock_(mutex) {}

    V* value_;
    CriticalSectionLock lock_;
  };
  using LockedAccessor = Accessor<T>;
  using ConstLockedAccessor = Accessor<const T>;

  // The value made from the arguments (value-initialised without any).
  template <class... Args>
  requires std::is_constructible_v<T, Args...>
  explicit MutexGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  MutexGuarded(const MutexGuarded&) = delete;
  MutexGuarded& operator=(const MutexGuarded&) = delete;

  // Blocks until the Mutex is entered.
  LockedAccessor Lock() { return LockedAccessor(&value_, mutex_); }
  ConstLockedAccessor Lock() const { return ConstLockedAccessor(&value_, mutex_); }

 private:
  T value_;
  mutable Mutex mutex_;
};
