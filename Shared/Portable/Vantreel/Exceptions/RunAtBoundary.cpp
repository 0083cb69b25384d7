/*
 * Builds and writes the log line for an exception caught at a boundary.
 */
#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"

#include <string>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"

void LogBoundaryFailure(std::initializer_list<UText<UTF8>> prefix) noexcept {
  // The function is noexcept, so anything escaping this try would end the process.
  try {
    if (!FoundationLog::IsEnabled(kCriticalChannel)) {
      return;
    }
    std::string line;
    for (const UText<UTF8> piece : prefix) {
      line.append(piece.begin(), piece.end());
    }
    // The caller's catch block is still active, so the current exception here is the one it
    // caught.
    const CopiedUString<UTF8> description = DescribeCurrentException();
    line.append(description.Text().begin(), description.Text().end());
    FoundationLog::Write(kCriticalChannel, UText<UTF8>(line));
  } catch (...) {
    // Memory ran out, or an installed writer failed: the line is lost, the boundary holds.
  }
}
