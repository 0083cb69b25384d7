#pragma once
#include "Shared/Portable/Vantreel/Threads/Callable.h"

// The disposal of ThreadLocalPtr values: delete.
struct DisposeByDeleting {
  template <class T>
  static void Dispose(T* value) noexcept {
    delete value;
  }
};

// The untyped part of ThreadLocalPtr: one thread-local slot (a pthread key), registered as a
// per-thread clean-up (ThreadExitHandlers.h) by the complete object for as long as it lives (not
// by this base, so that no thread runs the clean-up of an object still being made or destroyed).
// Use ThreadLocalPtr.
class ThreadLocalSlot : public Callable<> {
 public:
  ThreadLocalSlot(const ThreadLocalSlot&) = delete;
  ThreadLocalSlot& operator=(const ThreadLocalSlot&) = delete;
  // Disposes the calling thread's value and clears the slot for it.
  void Run() override;

 protected:
  using DisposeFunction = void (*)(void*);
  // Allocates the slot (Windows::Error when none is left).
  explicit ThreadLocalSlot(DisposeFunction dispose);
  // Disposes the destroying thread's value and frees the slot. Values of other threads that are
  // still running are left to them.
  ~ThreadLocalSlot() override;

  // Called by the complete object's constructor and destructor.
  void RegisterCleanup();
  void WithdrawCleanup() noexcept;

  void* Value() const noexcept;
  // Stores the value for the calling thread and disposes the previous one; nothing happens when the
  // value is the current one. When it cannot be stored, the new value is disposed and
  // Windows::Error raised.
  void ReplaceValue(void* value);

 private:
  unsigned int key_;
  DisposeFunction dispose_;
};

// A per-thread owned value: each thread sees its own T*, null until it sets one. A thread's value
// is disposed when the thread replaces it, when a thread started by the thread layer ends (through
// RunThreadLocalCleanups), when any other thread ends, and for the destroying thread when the
// ThreadLocalPtr is destroyed. Instances are normally process-wide objects. Threads: a thread
// reaches only its own value; nothing is locked.
template <class T, class Disposal = DisposeByDeleting>
class ThreadLocalPtr final : public ThreadLocalSlot {
 public:
  ThreadLocalPtr() : ThreadLocalSlot(&DisposeValue) { RegisterCleanup(); }
  ~ThreadLocalPtr() override { WithdrawCleanup(); }

  T* Get() const noexcept { return static_cast<T*>(Value()); }
  // Takes ownership of the value (or null) for the calling thread; see ReplaceValue.
  void Reset(T* value = nullptr) { ReplaceValue(value); }

 private:
  static void DisposeValue(void* value) { Disposal::Dispose(static_cast<T*>(value)); }
};
