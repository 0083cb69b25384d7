/*
 * Converts file times to microsecond counts and back; in both directions the sub-second part
 * counts forward from the second below.
 */
#include "Shared/Portable/Vantreel/Time/FileTime.h"

Time FileTimeToTime(const timespec& fileTime) noexcept {
  // tv_nsec is never negative, so this division already rounds towards the past.
  return static_cast<Time>(fileTime.tv_sec) * kMicrosecondsPerSecond + fileTime.tv_nsec / 1000;
}

timespec TimeToFileTime(Time time) noexcept {
  std::int64_t seconds = time / kMicrosecondsPerSecond;
  std::int64_t microseconds = time % kMicrosecondsPerSecond;
  // Borrows a second, since tv_nsec may not be negative: -1 becomes second -1 and 999,999,000 ns.
  if (microseconds < 0) {
    --seconds;
    microseconds += kMicrosecondsPerSecond;
  }
  timespec fileTime{};
  fileTime.tv_sec = static_cast<time_t>(seconds);
  fileTime.tv_nsec = static_cast<long>(microseconds * 1000);
  return fileTime;
}
