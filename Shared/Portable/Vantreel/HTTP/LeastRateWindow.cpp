#include "Shared/Portable/Vantreel/HTTP/LeastRateWindow.h"

void LeastRateWindow::Count(std::int64_t microseconds) noexcept {
  if (microseconds > 0) {
    waited_ = waited_ > window_ - microseconds ? window_ : waited_ + microseconds;
  }
}

bool LeastRateWindow::Judge(std::uint64_t moved) noexcept {
  if (!IsOver()) {
    return true;
  }
  if (MovedSince(moved) < Needed()) {
    return false;
  }
  Begin(moved);
  return true;
}

std::uint64_t LeastRateWindow::Needed() const noexcept {
  return bytesPerSecond_ * static_cast<std::uint64_t>(window_ > 0 ? window_ : 0) / 1'000'000;
}
