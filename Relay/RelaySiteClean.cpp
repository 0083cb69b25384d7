/*
 * Runs one clean-up pass over stale sites and registers that pass as a periodic task.
 * ScheduleSiteClean hands the scheduler a callback that holds only a reference to the
 * RelaySiteClean, which in turn holds a reference to the StaleSiteClean, so both must outlive the
 * task. Each pass looks up its day limit afresh, so a changed limit applies from the next pass
 * without rescheduling.
 */
#include "Relay/RelaySiteClean.h"

#include "Relay/Interfaces/StaleSiteClean.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

constexpr std::int64_t kHourMicroseconds = 3600 * kMicrosecondsPerSecond;
constexpr std::int32_t kDefaultIntervalHours = 24;
constexpr std::int32_t kDefaultSiteNotGatheringDays = 7;

}  // namespace

RelaySiteClean::RelaySiteClean(StaleSiteClean& sites) : sites_(sites) {}

void RelaySiteClean::Run() {
  LogLine(kDebugChannel, "RelaySiteClean task: Site clean task started");
  ConfigurationNumber days(kClientSettings, "VYDRelay", "SiteClean", "SiteNotGatheringDays",
                           kDefaultSiteNotGatheringDays);
  // Runs before the count is taken, so a stored 0 reaches the clean-up as 7.
  if (days.Value() == 0) {
    days.Write(kDefaultSiteNotGatheringDays);
  }
  // The store holds digits only, so the number is read without sign.
  const auto count = static_cast<std::uint32_t>(days.Value());
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "RelaySiteClean task: Clean sites not gathering from " << count
                              << " days.";
  }
  sites_.CleanStaleSites(count);
  LogLine(kDebugChannel, "RelaySiteClean task: Task completed");
}

void ScheduleSiteClean(TaskScheduler& scheduler, RelaySiteClean& siteClean) {
  // An absent setting counts as 1, and with 0 nothing is registered at all.
  if (ConfigurationNumber(kClientSettings, "VYDRelay", "SiteClean", "Enable", 1).Value() == 0) {
    return;
  }
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "RelaySiteClean enabled every: "
                              << ReadClientSettingInterval("VYDRelay", "SiteClean",
                                                           "IntervalHours", kDefaultIntervalHours)
                              << " hours";
  }
  // The setting is in hours and the unit turns it into microseconds, but the default must already
  // be in microseconds: 24 * 3600 s gives 86,400,000,000, which needs the 64-bit type of
  // kHourMicroseconds.
  scheduler.AddPeriodicTask("VYDRelay", "SiteClean", "IntervalHours")
      .SetUnit(kHourMicroseconds)
      .SetDefaultInterval(kDefaultIntervalHours * kHourMicroseconds)
      .SetName("SiteClean")
      .Commit([&siteClean](const Event&) { siteClean.Run(); });
}
