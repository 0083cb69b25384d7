#pragma once

class StaleSiteClean;
class TaskScheduler;

// The periodic task "SiteClean": it has the gather state forget the sites that have not gathered
// for a number of days, so that the state does not grow without end. Settings, all of the client
// settings store (kind 2) of "VYDRelay" "SiteClean": "Enable" (default 1, read once when the task
// is scheduled), "IntervalHours" (default 24, read again for every next run) and
// "SiteNotGatheringDays" (default 7, read at every run; a stored 0 is written back as 7).
// Ownership: borrows the gather state's clean of stale sites; both must outlive the scheduler's
// threads.
// Threads: Run on the scheduler's "PeriodicTasks" thread.
class RelaySiteClean {
 public:
  // `sites` removes the sites that have not gathered for a number of days (the gather state's
  // clean of stale sites) and logs each site it removes.
  explicit RelaySiteClean(StaleSiteClean& sites);

  // One pass: "RelaySiteClean task: Site clean task started", the days (a stored 0 becomes 7 in
  // the store first), "RelaySiteClean task: Clean sites not gathering from {days} days.", the
  // clean-up, "RelaySiteClean task: Task completed", all on debug. A failing write of the 7 raises
  // ConfigurationNumberWriteError before anything is cleaned; the clean-up's failures pass through.
  void Run();

 private:
  StaleSiteClean& sites_;
};

// Registers "SiteClean" on the scheduler, running siteClean.Run one interval after this call and
// then one interval after the end of each run, unless "Enable" is 0; logs "RelaySiteClean enabled
// every: {IntervalHours} hours" on debug when it registers. Before the scheduler's Start.
void ScheduleSiteClean(TaskScheduler& scheduler, RelaySiteClean& siteClean);
