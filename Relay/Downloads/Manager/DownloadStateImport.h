#pragma once

// The import of older file-based download state, one step per round of the download manager. The
// relay's FileBasedDownloadStateImporter implements it.
// Ownership: the manager borrows it; it outlives the manager. Threads: the manager's round thread.
class DownloadStateImport {
 public:
  virtual ~DownloadStateImport() = default;
  // Imports for about a minute at most; nothing once the import has finished.
  virtual void ImportFileBasedDownloadState() = 0;
};
