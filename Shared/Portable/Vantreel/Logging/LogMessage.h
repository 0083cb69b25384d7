#pragma once
#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Log statements. Every statement names a channel (Exceptions/LogChannelNames.h; the audit channel
// is accepted by no writer, so such a statement is never built), tests it first and builds its
// text only when it is enabled:
//   if (IsLogEnabled(kDebugChannel)) {
//     LogMessage(kDebugChannel) << "DownloadCache: removed " << count << " files";
//   }
// The line is handed to the process-wide LogManager when the statement ends; the writers add the
// time and the thread. Threads: any thread; a message belongs to the thread that builds it.

// Whether any writer of the process-wide LogManager accepts the channel; false while it is stopped.
bool IsLogEnabled(UText<UTF8> channel);

// One log line under construction. It starts with two blanks per open timing scope of the calling
// thread; texts and numbers (decimal) are appended in order; the destructor sends it
// (LogManager::Write). Nothing of that can fail towards the caller.
class LogMessage {
 public:
  // The second name is kept for the statement's form; the relay's is always empty.
  explicit LogMessage(UText<UTF8> channel, UText<UTF8> secondName = UText<UTF8>());
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  LogMessage& operator<<(UText<UTF8> text) {
    text_.append(text.begin(), text.end());
    return *this;
  }
  LogMessage& operator<<(char c) {
    text_.push_back(c);
    return *this;
  }
  // Integers in decimal; a bool as 1 or 0.
  template <std::integral T>
  LogMessage& operator<<(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      text_.push_back(value ? '1' : '0');
    } else {
      char digits[24];
      const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
      text_.append(digits, end.ptr);
    }
    return *this;
  }

  // The text so far (indentation included).
  UText<UTF8> Text() const { return UText<UTF8>(text_); }

 private:
  std::string text_;
  CopiedUString<UTF8> channel_;
  CopiedUString<UTF8> secondName_;
};

// Tests the channel and, when enabled, logs the one text as a statement would.
void LogLine(UText<UTF8> channel, UText<UTF8> text);

// The calling thread's indentation depth, changed by timing scopes only: Push adds one level, Pop
// removes one (never below 0).
void LogIndentPush() noexcept;
void LogIndentPop() noexcept;
std::uint32_t LogIndentDepth() noexcept;

// The functions for FoundationLog that write to the process-wide manager.
FoundationLog::Functions FoundationLogThroughLogManager();
// Routes the foundation's log seam (FoundationLog) to the process-wide manager, so the lines of the
// folders below logging reach the log file; false restores the seam's default (critical lines to
// standard error). Answers what was installed before. A start-up and shut-down action of the
// service run.
FoundationLog::Functions RouteFoundationLogToLogManager(bool route);
