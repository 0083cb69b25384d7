/*
 * Filters channels for the log file and passes formatted lines on to the updater. AcceptsChannel
 * settles the fixed channels first, then refreshes the cached verbose_ and enabledLogs_ if the
 * settings report a change, and decides from that cache.
 */
#include "Shared/Portable/Vantreel/Logging/LogFileStatusUpdaterLogWriter.h"

#include <string>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"

namespace {

// The closing semicolon makes the match cover a whole name: with the list ";Network;", the channel
// "Net" gives ";Net;", which is not found.
bool Contains(const std::string& list, UText<UTF8> marker, UText<UTF8> channel) {
  std::string needle(marker.begin(), marker.end());
  needle.append(channel.begin(), channel.end());
  needle.push_back(';');
  return list.find(needle) != std::string::npos;
}

}  // namespace

LogFileStatusUpdaterLogWriter::LogFileStatusUpdaterLogWriter(
    LogFileStatusUpdater& updater, bool acceptAll, std::unique_ptr<LogFilterSettings> settings)
    : updater_(updater), acceptAll_(acceptAll), settings_(std::move(settings)) {}

bool LogFileStatusUpdaterLogWriter::AcceptsChannel(UText<UTF8> channel) {
  if (TextEquals(channel, kAuditChannel)) {
    return false;
  }
  if (TextEquals(channel, kCriticalChannel) || acceptAll_) {
    return true;
  }
  if (settings_ != nullptr && settings_->HasChanged()) {
    RefreshSettings();
  }
  if (!verbose_ || enabledLogs_.IsEmpty()) {
    return verbose_;
  }
  // The added semicolons let the first and last names match like the inner ones: "a;!b" becomes
  // ";a;!b;".
  std::string list = ";";
  list.append(enabledLogs_.begin(), enabledLogs_.end());
  list.push_back(';');
  if (Contains(list, ";", channel)) {
    return true;
  }
  if (Contains(list, ";!", channel)) {
    return false;
  }
  return list.find(";all;") != std::string::npos;
}

void LogFileStatusUpdaterLogWriter::RefreshSettings() {
  verbose_ = settings_->ReadVerbose() != 0;
  // Needs the verbose_ just read, since it picks the default for absent names.
  enabledLogs_ = settings_->ReadEnabledLogs(verbose_ ? "all" : "");
  settings_->Arm();
}

CopiedUString<UTF8> LogFileStatusUpdaterLogWriter::FormatLine(UText<UTF8> /*channel*/,
                                                              UText<UTF8> message) {
  CopiedUString<UTF8> line = LogThreadDescription();
  line.AppendText(" - ");
  line.AppendText(message);
  return line;
}

void LogFileStatusUpdaterLogWriter::WriteLines(const LogLineList& lines) {
  updater_.WriteLines(lines);
}
