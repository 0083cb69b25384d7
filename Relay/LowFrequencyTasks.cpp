#include "Relay/LowFrequencyTasks.h"

#include <cstdint>
#include <limits>

#include "Relay/Interfaces/ObsoleteDownloadCutoff.h"
#include "Shared/Portable/Vantreel/Logging/TimingScope.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr std::int64_t kHourMicroseconds = 3600 * kMicrosecondsPerSecond;
constexpr std::int64_t kDefaultIntervalHours = 24;
constexpr std::int32_t kDefaultOlderThanDays = 60;
// An age beyond this many days (about 146,000 years) reaches before any download: no cut-off, and
// no overflow of the subtraction.
constexpr std::int64_t kLongestAgeDays =
    std::numeric_limits<Time>::max() / kMicrosecondsPerDay / 2;

// "OlderThanInDays" as a signed 32-bit number: a decimal text with an optional sign, or the
// unsigned decimal form of the 32 bits that the store writes for a negative number
// ("4294967291" is -5). Anything else, absence included, is the default.
std::int32_t ReadOlderThanDays() {
  CopiedUString<UTF8> text;
  ReadConfigurationString(kClientSettings, "VYDRelay", "Downloads", "OlderThanInDays", text);
  Int64 value = 0;
  if (text.IsEmpty() || ParseSignedDecimal<Int64>(text, value) != NumeralStatus::kValid ||
      value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::uint32_t>::max()) {
    return kDefaultOlderThanDays;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

}  // namespace

void MaybeCleanUpObsoleteDownloads(ObsoleteDownloadCutoff& downloads) {
  const TimingScope timing("MaybeCleanUpObsoleteDownloads");
  const std::int32_t days = ReadOlderThanDays();
  if (days > 0 && days <= kLongestAgeDays) {
    downloads.SetObsoleteCutoff(CurrentTime() - days * kMicrosecondsPerDay);
  }
}

void ScheduleLowFrequencyTasks(TaskScheduler& scheduler, ObsoleteDownloadCutoff& downloads) {
  scheduler.AddPeriodicTask("VYDRelay", "LowFrequencyTasks", "IntervalHour")
      .SetUnit(kHourMicroseconds)
      .SetDefaultInterval(kDefaultIntervalHours * kHourMicroseconds)
      .SetName("LowFrequencyTasks")
      .Commit([&downloads](const Event&) { MaybeCleanUpObsoleteDownloads(downloads); });
}
