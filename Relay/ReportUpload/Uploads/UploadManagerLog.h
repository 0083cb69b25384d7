#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// Where the upload manager's messages go: Log for progress and refusals, LogError for the status
// texts of refused chunks. The two text slots are for debug lines of the sink's own.
// Threads: called on the manager's worker thread.
class UploadManagerLog {
 public:
  virtual ~UploadManagerLog() = default;

  virtual void Log(UText<UTF8> text) = 0;
  virtual void LogError(UText<UTF8> text) = 0;
  virtual void LogDebug(const char* text) = 0;
  virtual void LogDebugError(const char* text) = 0;
};

// The relay's sink: progress and status texts are not logged (the debug lines of the manager say
// what went wrong); the two debug slots write "UploadManager: " and the text on "debug".
class RelayUploadManagerLog : public UploadManagerLog {
 public:
  void Log(UText<UTF8> /*text*/) override {}
  void LogError(UText<UTF8> /*text*/) override {}
  void LogDebug(const char* text) override;
  void LogDebugError(const char* text) override;
};
