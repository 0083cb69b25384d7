#pragma once
#include <cstdint>

// The shared count of holders that share one resource and release it when the last of them goes
// (CriticalSectionHold here; the temporary-file holders of the file layer). A holder that was never
// copied has no count and is the sole holder; copying gives both holders one heap count. A subclass
// asks IsUnique in its destructor (before this base destructor drops the count) to know whether it
// is the last holder. Threads: the count is not locked, so all holders of one count stay on one
// thread (SharingPtr is the type for owners on several threads).
class ReferenceCounterPL {
 public:
  ReferenceCounterPL() noexcept = default;
  // Shares the other's count (giving it one first when it had none).
  ReferenceCounterPL(const ReferenceCounterPL& other);
  // Drops this holder's count, then shares the other's; self-assignment does nothing.
  ReferenceCounterPL& operator=(const ReferenceCounterPL& other);
  // Drops one from the count and frees it at 0.
  virtual ~ReferenceCounterPL();

  // True for the last holder: no count, or a count of 1.
  bool IsUnique() const noexcept { return count_ == nullptr || *count_ == 1; }

 protected:
  // Makes this holder (which holds no count) share the other's count.
  void Share(const ReferenceCounterPL& other);

 private:
  void Drop() noexcept;

  // Mutable: sharing a const holder gives it a count.
  mutable std::int32_t* count_ = nullptr;
};
