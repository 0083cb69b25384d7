#include "Shared/Portable/Vantreel/Time/Clocks.h"

#include <ctime>
#include <mutex>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// Whole seconds, rounded down (also before 1970).
std::int64_t FloorSeconds(std::int64_t microseconds) {
  std::int64_t seconds = microseconds / kMicrosecondsPerSecond;
  if (microseconds % kMicrosecondsPerSecond < 0) {
    --seconds;
  }
  return seconds;
}

}  // namespace

Time CurrentTime() {
  return FloorSeconds(CurrentClock().WallMicroseconds()) * kMicrosecondsPerSecond;
}

std::int64_t MonotonicMicroseconds() { return CurrentClock().MonotonicMicroseconds(); }

UTCOffset GetUTCOffsetMicroseconds() {
  static std::mutex zoneLock;
  const std::lock_guard<std::mutex> lock(zoneLock);
  // localtime_r alone may keep the zone it read first; tzset reads TZ and the zone file again.
  tzset();
  const time_t now = static_cast<time_t>(FloorSeconds(CurrentClock().WallMicroseconds()));
  tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    RaiseLastWindowsError();
  }
  return UTCOffset(static_cast<std::int32_t>(local.tm_gmtoff));
}
