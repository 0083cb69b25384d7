#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/Logging/LogFileStatusUpdater.h"
#include "Shared/Portable/Vantreel/Logging/LogFilterSettings.h"
#include "Shared/Portable/Vantreel/Logging/LogWriter.h"

// The log manager's writer of the log file. Its filter: audit never; critical always; with
// accept-all every other channel; otherwise as the settings say: with "Verbose" 0 nothing else;
// with "Verbose" on and "EnabledLogs" empty (its default then is "all") everything; else the list
// L = ";" + EnabledLogs + ";" accepts a channel when it holds ";name;", refuses it when it holds
// ";!name;", and otherwise accepts it exactly when it holds ";all;" (exact, case-sensitive). The
// settings are read again whenever their source reports a change, which the manager's refresh once
// a second brings into effect. Lines are "{thread name} ({thread id}) - {message}", handed to the
// updater in batches.
// Ownership: borrows the updater, which must outlive the writer; owns the settings source.
// Threads: called by the log manager under its lock.
class LogFileStatusUpdaterLogWriter : public LogWriter {
 public:
  // Without a settings source (a null one) the settings count as absent: "Verbose" 0.
  LogFileStatusUpdaterLogWriter(LogFileStatusUpdater& updater, bool acceptAll,
                                std::unique_ptr<LogFilterSettings> settings);

  bool AcceptsChannel(UText<UTF8> channel) override;
  CopiedUString<UTF8> FormatLine(UText<UTF8> channel, UText<UTF8> message) override;
  void WriteLines(const LogLineList& lines) override;

 private:
  void RefreshSettings();

  LogFileStatusUpdater& updater_;
  bool acceptAll_;
  std::unique_ptr<LogFilterSettings> settings_;
  bool verbose_ = false;
  CopiedUString<UTF8> enabledLogs_;
};
