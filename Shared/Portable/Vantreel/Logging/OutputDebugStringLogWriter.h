#pragma once
#include "Shared/Portable/Vantreel/Logging/LogWriter.h"

// The debugger's writer of one channel, registered only when the relay starts under a debugger:
// each message goes at once, on the thread that logs, to standard error as "{thread name} ({thread
// id})
// -- {message}", with a line end added to a message that is not empty and lacks one. The queued
// lines are discarded. Threads: called by the log manager under its lock.
class OutputDebugStringLogWriter : public LogWriter {
 public:
  explicit OutputDebugStringLogWriter(UText<UTF8> channel) : channel_(channel) {}

  // Exactly its own channel.
  bool AcceptsChannel(UText<UTF8> channel) override;
  // Sends the line and returns the message with its line end.
  CopiedUString<UTF8> FormatLine(UText<UTF8> channel, UText<UTF8> message) override;
  void WriteLines(const LogLineList& lines) override;

 private:
  CopiedUString<UTF8> channel_;
};
