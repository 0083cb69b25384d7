/*
 * Writes the forwarding's critical lines, checking first that the channel is enabled, and turns
 * the exception in hand into text, so it is called from a catch block.
 */
#include "Relay/ReportUpload/Forwarding/ForwarderLog.h"

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"

void LogForwarderCritical(const std::string& line) {
  if (FoundationLog::IsEnabled(kCriticalChannel)) {
    FoundationLog::Write(kCriticalChannel, UText<UTF8>(line));
  }
}

std::string DescribedForwarderException() {
  return DescribeCurrentException().Text().StdString();
}
