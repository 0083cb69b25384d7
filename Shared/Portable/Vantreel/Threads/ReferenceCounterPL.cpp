/*
 * Keeps one heap count per set of copied holders, made at the first copy.
 */
#include "Shared/Portable/Vantreel/Threads/ReferenceCounterPL.h"

ReferenceCounterPL::ReferenceCounterPL(const ReferenceCounterPL& other) { Share(other); }

ReferenceCounterPL& ReferenceCounterPL::operator=(const ReferenceCounterPL& other) {
  // Two null counts are equal but not shared, so never-copied holders still go on to share.
  if (this != &other && (count_ == nullptr || count_ != other.count_)) {
    Drop();
    Share(other);
  }
  return *this;
}

ReferenceCounterPL::~ReferenceCounterPL() { Drop(); }

void ReferenceCounterPL::Share(const ReferenceCounterPL& other) {
  // First copy: the source counts itself as 1, then this holder makes it 2.
  if (other.count_ == nullptr) {
    other.count_ = new std::int32_t(1);
  }
  ++*other.count_;
  count_ = other.count_;
}

void ReferenceCounterPL::Drop() noexcept {
  if (count_ != nullptr && --*count_ == 0) {
    delete count_;
  }
  count_ = nullptr;
}
