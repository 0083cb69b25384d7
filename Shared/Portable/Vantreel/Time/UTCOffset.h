#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Time/Time.h"

// The offset of a zone from UTC, positive east of UTC (local time = UTC + offset), held both in
// seconds and in microseconds (always the seconds times 1,000,000). Made from seconds only, so the
// two never disagree. Threads: a plain value.
class UTCOffset {
 public:
  // UTC itself.
  constexpr UTCOffset() noexcept = default;
  constexpr explicit UTCOffset(std::int32_t seconds) noexcept
      : seconds_(seconds), microseconds_(seconds * kMicrosecondsPerSecond) {}

  constexpr std::int32_t Seconds() const noexcept { return seconds_; }
  constexpr std::int64_t Microseconds() const noexcept { return microseconds_; }
  friend constexpr bool operator==(UTCOffset a, UTCOffset b) noexcept {
    return a.seconds_ == b.seconds_;
  }

 private:
  std::int32_t seconds_ = 0;
  std::int64_t microseconds_ = 0;
};
