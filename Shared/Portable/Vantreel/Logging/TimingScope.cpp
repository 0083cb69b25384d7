/*
 * Logs a block's entry and exit with the time spent between them; the indentation is pushed after
 * the entry line and popped before the exit line, which keeps both at the outer depth.
 */
#include "Shared/Portable/Vantreel/Logging/TimingScope.h"

#include <exception>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

TimingScope::TimingScope(UText<UTF8> name) : name_(name) {
  stopwatch_.Reset();
  if (IsLogEnabled(kTimingChannel)) {
    LogMessage(kTimingChannel) << "Entering " << name_;
  }
  // Started after the entry line is logged, so the cost of logging it isn't measured.
  stopwatch_.Start();
  LogIndentPush();
}

TimingScope::~TimingScope() {
  LogIndentPop();
  try {
    if (IsLogEnabled(kTimingChannel)) {
      LogMessage(kTimingChannel) << "Exiting " << name_ << " (" << stopwatch_.Elapsed() / 1000
                                 << " ms)";
    }
  } catch (const std::exception&) {
    // The manager's filter failed; a scope's end never raises.
  }
}
