/*
 * Works out when a periodic task is next due, clamping the result instead of letting it overflow.
 */
#include "Shared/Portable/Vantreel/Scheduler/PeriodicTask.h"

#include <limits>

void PeriodicTask::ScheduleNext(std::int64_t now, const IntervalSettingReader& readInterval) {
  const std::uint64_t defaultUnits = defaultIntervalMicroseconds / unitMicroseconds;
  const std::uint32_t units = readInterval(application, module, variable,
                                           defaultUnits > std::numeric_limits<std::uint32_t>::max()
                                               ? std::numeric_limits<std::uint32_t>::max()
                                               : static_cast<std::uint32_t>(defaultUnits));
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t interval = static_cast<std::uint64_t>(units) * unitMicroseconds;
  const std::uint64_t room =
      now < 0 ? static_cast<std::uint64_t>(kNever) : static_cast<std::uint64_t>(kNever - now);
  // With an hour unit, 4294967295 units make about 1.5e19 microseconds: that fits 64 unsigned bits
  // but exceeds the room left, so the task gets kNever.
  nextRunTime = interval > room ? kNever : now + static_cast<std::int64_t>(interval);
}
