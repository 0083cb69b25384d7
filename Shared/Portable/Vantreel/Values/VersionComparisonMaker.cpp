/*
 * Settles the comparison once the number has ended; an earlier smaller or larger gives way only to
 * equal.
 */
#include "Shared/Portable/Vantreel/Values/VersionComparisonMaker.h"

void VersionComparisonMaker::End() {
  number_.End();
  if (slot_ == nullptr || !number_.HasValue()) {
    return;
  }
  const UInt32 received = number_.Value();
  if (received == expected_) {
    *slot_ = kEqual;
  } else if (*slot_ == kUndecided) {
    *slot_ = received < expected_ ? kSmaller : kLarger;
  }
}
