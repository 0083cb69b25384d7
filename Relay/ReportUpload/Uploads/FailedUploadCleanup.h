#pragma once

class PostFileOptionsManager;
class TaskScheduler;

// Removes abandoned partial uploads: every file directly in BufferDirectory/Temp and
// ServerRootPath/Temp (not below them) whose name begins with "_" and whose last write lies more
// than UploadCleanupPeriod (CleanupHours) before the clock's wall time. A Temp folder that is
// missing, and a file that cannot be deleted, are passed over (the next run tries again); a
// failing listing of a folder skips that folder.
// Threads: any; it keeps nothing.
void RemoveFailedUploads(PostFileOptionsManager& options);

// The periodic task "FailedUploadCleanupIntervalMinutes" (client settings of "VYDRelay", module
// "PostFilePlugIn", in minutes, default 60) that runs RemoveFailedUploads. The options must outlive
// the scheduler's threads.
void RegisterFailedUploadCleanup(TaskScheduler& scheduler, PostFileOptionsManager& options);
