/*
 * Keeps query texts in memory by query ID, within a byte limit and an age limit. Add enforces the
 * byte limit at once, while the periodic task applies both through RemoveExpired. Entries go in
 * the order of their IDs, not of their age. total_ is the sum of the body lengths kept and changes
 * with queries_ under lock_.
 */
#include "Relay/ReportUpload/FastQuery/QueryStore.h"

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Scheduler/PeriodicTaskBuilder.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

namespace {

constexpr UText<UTF8> kApplication = "VYDRelay";
constexpr UText<UTF8> kModule = "Query";

std::uint32_t QueryNumber(UText<UTF8> variable, std::uint32_t defaultValue) {
  const ConfigurationNumber setting(kClientSettings, kApplication, kModule, variable,
                                    static_cast<std::int32_t>(defaultValue));
  return static_cast<std::uint32_t>(setting.Value());
}

}  // namespace

bool QueryStore::Add(const FastQuery& query) {
  const std::uint64_t limit = QueryMemoryLimit();
  const std::uint64_t length = query.queryBody.Text().Length();
  if (length > limit) {
    return false;
  }
  StoredQuery stored{CurrentTime(), query.queryBody.Copy()};
  CriticalSectionLock hold(lock_);
  // A known ID keeps its first text and its first time; the repeat answers false.
  if (!queries_.try_emplace(query.queryId, std::move(stored)).second) {
    return false;
  }
  total_ += length;
  // With a limit of 100, 90 kept and 30 added, dropping a front entry of 25 leaves 95. The new
  // entry goes itself if its ID sorts first, and the answer is still true.
  while (total_ > limit) {
    const auto smallest = queries_.begin();
    total_ -= smallest->second.body.Text().Length();
    queries_.erase(smallest);
  }
  return true;
}

CopiedUString<UTF8> QueryStore::Find(std::uint32_t queryId) {
  CriticalSectionLock hold(lock_);
  const auto found = queries_.find(queryId);
  // A copy, since the stored text may be erased once the lock is released. An unknown ID gives an
  // empty string.
  return found == queries_.end() ? CopiedUString<UTF8>() : found->second.body.Copy();
}

void QueryStore::RemoveExpired(Time cutoff, std::uint64_t memoryLimitBytes) {
  CriticalSectionLock hold(lock_);
  std::uint64_t total = 0;
  for (auto query = queries_.rbegin(); query != queries_.rend(); ++query) {
    const std::uint64_t length = query->second.body.Text().Length();
    if (total + length > memoryLimitBytes || query->second.stored < cutoff) {
      // base() points just past the current entry, so it goes with every lower ID, even those
      // stored later: if 3 of 1 to 5 is too old, 4 and 5 stay. The loop must end here, as nothing
      // is left before them.
      queries_.erase(queries_.begin(), query.base());
      LogLine(kDebugChannel, "Memory or Time limit reached. Cleaning up.");
      break;
    }
    total += length;
  }
  total_ = total;
}

std::uint64_t QueryStore::TotalBytes() {
  CriticalSectionLock hold(lock_);
  return total_;
}

std::uint64_t QueryMemoryLimit() {
  // Mebibytes to bytes, 100 giving 104857600; widened before the shift, since 4096 would overflow
  // 32 bits.
  return static_cast<std::uint64_t>(QueryNumber("MemoryLimit", 100)) << 20;
}

void ScheduleRemovalTask(TaskScheduler& scheduler, QueryStore& store) {
  scheduler.AddPeriodicTask(kApplication, kModule, "RemovalTask")
      .SetUnit(kMicrosecondsPerMinute)
      .SetDefaultInterval(10 * kMicrosecondsPerMinute)
      .SetName("RemovalTask")
      .Commit([&store](const Event&) { RemoveExpiredQueries(store); });
}

void RemoveExpiredQueries(QueryStore& store) {
  const Time cutoff =
      CurrentTime() - static_cast<std::int64_t>(QueryNumber("MinTime", 60)) * kMicrosecondsPerMinute;
  store.RemoveExpired(cutoff, QueryMemoryLimit());
}
