#pragma once

struct sqlite3;

// What a download cache tells of each commit of its index: the connection once it is opened, and
// the moment before the transaction commits, where a failure raised fails the commit (the table
// stays as it was). The relay gives none; tests trace and fail commits through it.
// Ownership: borrowed by the cache, which it outlives. Threads: the thread that commits.
class DownloadCacheCommitWatcher {
 public:
  virtual ~DownloadCacheCommitWatcher() = default;
  virtual void Opened(sqlite3* connection) = 0;
  virtual void BeforeCommit() = 0;
};
