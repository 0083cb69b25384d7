#include "Shared/Portable/Vantreel/Time/Clocks.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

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
  // The zone is read again (tzset: TZ and the zone file) only when TZ changed or the wall clock
  // left the minute of the last reading: zones change offset on whole minutes, so the offset of one
  // minute holds for all of it, and a changed zone file counts within a minute.
  struct ZoneReading {
    bool valid = false;
    std::string zone;
    bool zoneSet = false;
    std::int64_t minute = 0;
    std::int32_t offset = 0;
  };
  static std::mutex zoneLock;
  static ZoneReading last;
  const std::lock_guard<std::mutex> lock(zoneLock);
  const std::int64_t seconds = FloorSeconds(CurrentClock().WallMicroseconds());
  const std::int64_t minute = seconds >= 0 ? seconds / 60 : (seconds - 59) / 60;
  const char* const zone = std::getenv("TZ");
  if (last.valid && last.minute == minute && last.zoneSet == (zone != nullptr) &&
      (zone == nullptr || last.zone == zone)) {
    return UTCOffset(last.offset);
  }
  tzset();
  const auto now = static_cast<time_t>(seconds);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    RaiseLastWindowsError();
  }
  last.valid = true;
  last.zoneSet = zone != nullptr;
  last.zone = zone != nullptr ? zone : "";
  last.minute = minute;
  last.offset = static_cast<std::int32_t>(local.tm_gmtoff);
  return UTCOffset(last.offset);
}
