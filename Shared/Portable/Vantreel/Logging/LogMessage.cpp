/*
 * Turns a log statement into one line for the process-wide LogManager, sent when the LogMessage is
 * destroyed. The foundation's log takes the same path through two adapters that end in LogLine.
 */
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

#include <exception>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"

namespace {

thread_local std::uint32_t indentDepth = 0;

bool FoundationIsEnabled(UText<UTF8> channel) { return IsLogEnabled(channel); }

void FoundationWrite(UText<UTF8> channel, UText<UTF8> line) { LogLine(channel, line); }

}  // namespace

bool IsLogEnabled(UText<UTF8> channel) { return LogManager::Instance().IsEnabled(channel); }

LogMessage::LogMessage(UText<UTF8> channel, UText<UTF8> secondName)
    : channel_(channel), secondName_(secondName) {
  // Depth 3 gives six blanks; later pushes do not change a message already begun.
  text_.append(2 * static_cast<std::size_t>(indentDepth), ' ');
}

LogMessage::~LogMessage() {
  // Destructors are noexcept by default, so an escaping exception would end the process.
  try {
    LogManager::Instance().Write(channel_, UText<UTF8>(text_));
  } catch (const std::exception&) {
    // A writer could not format the line; a statement never fails its caller.
  }
}

void LogLine(UText<UTF8> channel, UText<UTF8> text) {
  if (IsLogEnabled(channel)) {
    // The temporary dies at the end of this statement, which sends the line.
    LogMessage(channel) << text;
  }
}

void LogIndentPush() noexcept { ++indentDepth; }

void LogIndentPop() noexcept {
  // Without the test an unmatched Pop would wrap the unsigned depth to 4294967295.
  if (indentDepth > 0) {
    --indentDepth;
  }
}

std::uint32_t LogIndentDepth() noexcept { return indentDepth; }

FoundationLog::Functions FoundationLogThroughLogManager() {
  return {&FoundationIsEnabled, &FoundationWrite};
}

FoundationLog::Functions RouteFoundationLogToLogManager(bool route) {
  return FoundationLog::Install(route ? FoundationLogThroughLogManager()
                                      : FoundationLog::Functions{});
}
