#include "Shared/Portable/Vantreel/Time/Clocks.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"

namespace {

std::atomic<ClockReadingForTest> wallClockForTest{nullptr};
std::atomic<ClockReadingForTest> monotonicClockForTest{nullptr};

std::int64_t ReadClock(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kMicrosecondsPerSecond + now.tv_nsec / 1000;
}

std::int64_t WallClockMicroseconds() {
  const ClockReadingForTest reading = wallClockForTest.load(std::memory_order_acquire);
  return reading != nullptr ? reading() : ReadClock(CLOCK_REALTIME);
}

// Whole seconds, rounded down (also before 1970).
std::int64_t FloorSeconds(std::int64_t microseconds) {
  std::int64_t seconds = microseconds / kMicrosecondsPerSecond;
  if (microseconds % kMicrosecondsPerSecond < 0) {
    --seconds;
  }
  return seconds;
}

}  // namespace

Time CurrentTime() { return FloorSeconds(WallClockMicroseconds()) * kMicrosecondsPerSecond; }

std::int64_t MonotonicMicroseconds() {
  const ClockReadingForTest reading = monotonicClockForTest.load(std::memory_order_acquire);
  return reading != nullptr ? reading() : ReadClock(CLOCK_MONOTONIC);
}

UTCOffset GetUTCOffsetMicroseconds() {
  static std::mutex zoneLock;
  const std::lock_guard<std::mutex> lock(zoneLock);
  // localtime_r alone may keep the zone it read first; tzset reads TZ and the zone file again.
  tzset();
  const time_t now = static_cast<time_t>(FloorSeconds(WallClockMicroseconds()));
  tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    RaiseLastWindowsError();
  }
  return UTCOffset(static_cast<std::int32_t>(local.tm_gmtoff));
}

void SetWallClockForTest(ClockReadingForTest reading) {
  wallClockForTest.store(reading, std::memory_order_release);
}

void SetMonotonicClockForTest(ClockReadingForTest reading) {
  monotonicClockForTest.store(reading, std::memory_order_release);
}
