#pragma once

class ObsoleteDownloadCutoff;
class TaskScheduler;

// The periodic task "LowFrequencyTasks": it marks the time before which cached downloads count as
// obsolete, and the download manager deletes them in its next work round. Settings of the client
// settings store (kind 2) of "VYDRelay": "LowFrequencyTasks" "IntervalHour" (hours, default 24,
// read again for every next run) and "Downloads" "OlderThanInDays" (days, signed 32-bit, default
// 60, read at every run). Threads: the scheduler's "PeriodicTasks" thread.

// One pass, inside the timing scope "MaybeCleanUpObsoleteDownloads": with "OlderThanInDays" above
// 0, sets the download manager's cut-off to CurrentTime() minus that many days. A value of 0 or
// below sets nothing: a negative age would put the cut-off in the future and have every cached
// download deleted. The cut-off's failures pass through.
void MaybeCleanUpObsoleteDownloads(ObsoleteDownloadCutoff& downloads);

// Registers "LowFrequencyTasks" on the scheduler, running MaybeCleanUpObsoleteDownloads on the
// downloads one interval after this call and then one interval after the end of each run. Before
// the scheduler's Start; the downloads outlive the scheduler's threads.
void ScheduleLowFrequencyTasks(TaskScheduler& scheduler, ObsoleteDownloadCutoff& downloads);
