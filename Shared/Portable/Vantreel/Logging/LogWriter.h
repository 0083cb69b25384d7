#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The lines queued for one writer, in the order they were logged.
using LogLineList = std::vector<CopiedUString<UTF8>>;

// A destination of log lines registered with the LogManager: the log file writer, the debugger
// writers, a test's recorder. The manager asks it which channels it takes, lets it format each
// accepted message on the thread that logs, and hands it the formatted lines in batches.
// Ownership: the registering code owns the writer and removes it (LogManager::RemoveWriter) before
// destroying it. Threads: the manager calls every operation under its lock, so no two run at once;
// AcceptsChannel and FormatLine run on logging threads, WriteLines on the "Logging" thread.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Whether lines of the channel (critical, debug, ...) go to this writer. An exception reaches
  // the caller of IsEnabled, AddWriter or RemoveWriter; the periodic refresh swallows it.
  virtual bool AcceptsChannel(UText<UTF8> channel) = 0;
  // The line to queue for the message (its prefixes added). An exception reaches the logging code.
  virtual CopiedUString<UTF8> FormatLine(UText<UTF8> channel, UText<UTF8> message) = 0;
  // Writes the lines queued since the last batch. An exception loses this batch only.
  virtual void WriteLines(const LogLineList& lines) = 0;
};

// "{name} ({id})" of the calling thread for its log lines: its name (empty for an unnamed thread,
// which gives " (4242)") and its system thread id.
CopiedUString<UTF8> LogThreadDescription();
