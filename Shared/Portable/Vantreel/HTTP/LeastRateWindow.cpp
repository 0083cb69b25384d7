/*
 * Adds up waiting time until a window is full, then weighs the bytes moved, plus saved credit,
 * against its need.
 */
#include "Shared/Portable/Vantreel/HTTP/LeastRateWindow.h"

#include <algorithm>

void LeastRateWindow::Count(std::int64_t microseconds) noexcept {
  if (microseconds > 0) {
    // Compared by subtraction so that a huge wait cannot overflow the sum; the total stops at
    // window_.
    waited_ = waited_ > window_ - microseconds ? window_ : waited_ + microseconds;
  }
}

bool LeastRateWindow::Judge(std::uint64_t moved) noexcept {
  if (!IsOver()) {
    return true;
  }
  const std::uint64_t brought = MovedSince(moved) + credit_;
  if (brought < Needed()) {
    return false;
  }
  // With a need of 10240 and 15000 brought, 4760 carries over, if mostCredit_ allows.
  credit_ = std::min(brought - Needed(), mostCredit_);
  Begin(moved);
  return true;
}

std::uint64_t LeastRateWindow::Needed() const noexcept {
  return bytesPerSecond_ * static_cast<std::uint64_t>(window_ > 0 ? window_ : 0) / 1'000'000;
}
