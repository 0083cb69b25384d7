#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// A sink for one-line progress and status texts: the log file (LogFileStatusUpdater) is the one
// the relay uses, and the HTTP server is given it. Threads: as each implementation says.
class StatusUpdater {
 public:
  virtual ~StatusUpdater() = default;
  // Writes one line (without its line end). Never raises.
  virtual void WriteLine(UText<UTF8> line) = 0;
  // Writes one status line, marked as such. Never raises.
  virtual void WriteStatusLine(UText<UTF8> line) = 0;
};
