#pragma once

class FileLocation;

// The download plug-ins' part of a gather loop's pass: their processes watched, their status files
// of the inbox read.
// Ownership: borrowed; the owner outlives the gather loop's thread. Threads: the gather loop's.
class DownloadPluginInbox {
 public:
  virtual ~DownloadPluginInbox() = default;
  // Marks every running batch whose process ended (the settings read again first when they
  // changed).
  virtual void MarkDeadPlugins() = 0;
  // One "plugin_*" file of the inbox. Reading failures raise to the caller, which deletes the file.
  virtual void ProcessInboxMessage(const FileLocation& file) = 0;
  // Fails what the marked batches left and forgets them.
  virtual void SweepDeadPlugins() = 0;
};
