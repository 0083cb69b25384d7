#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Where the log file's channel filter reads its two settings, "Verbose" and "EnabledLogs" of the
// relay's "Log" module, and learns that they may have changed. The relay's source reads the client
// settings and watches their key; tests give their own.
// Threads: used by the log file writer under the log manager's lock only.
class LogFilterSettings {
 public:
  virtual ~LogFilterSettings() = default;
  // True when the settings may have changed since the last Arm; true before the first Arm.
  virtual bool HasChanged() = 0;
  // Starts watching for the next change.
  virtual void Arm() = 0;
  // "Verbose", 0 when absent or unreadable.
  virtual std::uint32_t ReadVerbose() = 0;
  // "EnabledLogs", the default when absent.
  virtual CopiedUString<UTF8> ReadEnabledLogs(UText<UTF8> defaultValue) = 0;
};
