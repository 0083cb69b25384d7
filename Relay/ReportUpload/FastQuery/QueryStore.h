#pragma once
#include <cstdint>
#include <map>

#include "Relay/Interfaces/FastQuerySink.h"
#include "Relay/ReportUpload/FastQuery/FastQuery.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

class TaskScheduler;

// The texts of the fast questions the relay has seen, by queryId, for clients that fetch them
// ("retrieve-query-content"). A question enters on its first arrival in the parent's news (Add)
// and leaves when the removal task finds it too old or outside the memory limit, when a newer one
// pushes the total over the limit, or when the diagnostics page empties the store. Only the text
// and the time it was stored (CurrentTime) are kept. The memory limit is the relay setting
// "_VYDRelay_Query_MemoryLimit" (MB, default 100) in bytes, counted in 64 bits, read at every Add.
// Threads: any; every operation holds the store's lock for its whole length (Add reads its setting
// before), and Find answers a copy.
class QueryStore : public FastQuerySink {
 public:
  QueryStore() = default;
  QueryStore(const QueryStore&) = delete;
  QueryStore& operator=(const QueryStore&) = delete;

  // Stores the question's text under its queryId; true when the id was new. A repeated id changes
  // nothing (the first text stays) and a text longer than the limit is not stored (false). Once
  // stored, the smallest ids are removed while the total is over the limit.
  bool Add(const FastQuery& query) override;
  // The stored text, empty when the id is not stored.
  CopiedUString<UTF8> Find(std::uint32_t queryId);
  // Walks from the largest id down, adding up the texts; at the first question stored before the
  // cutoff, or whose text takes the sum over the limit, removes it and every smaller id (the debug
  // line "Memory or Time limit reached. Cleaning up."). With the smallest time and a limit of 0 it
  // removes everything from the largest id with a non-empty text down.
  void RemoveExpired(Time cutoff, std::uint64_t memoryLimitBytes);
  // The sum of the stored texts' lengths.
  std::uint64_t TotalBytes();

 private:
  struct StoredQuery {
    Time stored;
    CopiedUString<UTF8> body;
  };

  Mutex lock_;  // guards the two below
  std::map<std::uint32_t, StoredQuery> queries_;
  std::uint64_t total_ = 0;
};

// The memory limit of the store in bytes, as above.
std::uint64_t QueryMemoryLimit();

// Registers the periodic task "RemovalTask": interval "_VYDRelay_Query_RemovalTask" in minutes
// (default 10), body RemoveExpiredQueries. Called once at start-up, before the scheduler starts.
void ScheduleRemovalTask(TaskScheduler& scheduler, QueryStore& store);

// One run of the removal task on the store: RemoveExpired with the cutoff now minus
// "_VYDRelay_Query_MinTime" minutes (default 60) and QueryMemoryLimit, both read at every run.
void RemoveExpiredQueries(QueryStore& store);
