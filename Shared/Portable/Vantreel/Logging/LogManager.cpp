/*
 * Routes messages to writers and delivers their lines in batches from a background thread.
 * IsEnabled and Write look the channel up in channelTable_, which is rebuilt when a channel is
 * new; Write queues lines in pendingLines_, and Flush empties those queues into the writers. The
 * Run loop repeats Flush and the table rebuild until Stop sets the event.
 */
#include "Shared/Portable/Vantreel/Logging/LogManager.h"

#include <exception>
#include <utility>

#include "Shared/Portable/Vantreel/Threads/ThreadName.h"

LogManager::LogManager(std::int64_t flushPeriodMicroseconds)
    : flushPeriodMicroseconds_(flushPeriodMicroseconds) {
  stopEvent_.Set();
}

LogManager::~LogManager() { Stop(); }

LogManager& LogManager::Instance() {
  // A local static is initialised once even when several threads log first at the same moment.
  static LogManager* const instance = new LogManager();
  return *instance;
}

void LogManager::Start() {
  thread_.Join();
  // Must come before the thread starts: with the event still set, Run would leave its loop at the
  // first Wait.
  stopEvent_.Reset();
  running_.store(true);
  thread_ = Thread(*this);
}

void LogManager::Stop() {
  // Cleared first, so IsEnabled turns new statements away before the last flush.
  running_.store(false);
  stopEvent_.Set();
  thread_.Join();
}

void LogManager::AddWriter(LogWriter& writer) {
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  writers_.insert(&writer);
  RefreshChannelTable();
}

void LogManager::RemoveWriter(LogWriter& writer) {
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  writers_.erase(&writer);
  RefreshChannelTable();
  const auto pending = pendingLines_.find(&writer);
  if (pending == pendingLines_.end()) {
    return;
  }
  const LogLineList lines = std::move(pending->second);
  // Erased before the call, so a throwing WriteLines leaves no queue under the departed writer's
  // address.
  pendingLines_.erase(pending);
  try {
    writer.WriteLines(lines);
  } catch (const std::exception&) {
    // The writer is leaving; its last lines are lost.
  }
}

bool LogManager::IsEnabled(UText<UTF8> channel) {
  if (!running_.load(std::memory_order_relaxed)) {
    return false;
  }
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  if (knownChannels_.find(channel) == knownChannels_.end()) {
    knownChannels_.insert(CopiedUString<UTF8>(channel));
    RefreshChannelTable();
  }
  // A known channel can lack a row when an earlier rebuild threw; it then counts as disabled until
  // a rebuild succeeds.
  const auto entry = channelTable_.find(channel);
  return entry != channelTable_.end() && !entry->second.empty();
}

void LogManager::Write(UText<UTF8> channel, UText<UTF8> message) {
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  // A statement that did not ask IsEnabled first still reaches the writers of its channel.
  if (knownChannels_.find(channel) == knownChannels_.end()) {
    knownChannels_.insert(CopiedUString<UTF8>(channel));
    RefreshChannelTable();
  }
  const auto entry = channelTable_.find(channel);
  if (entry == channelTable_.end()) {
    return;
  }
  for (LogWriter* writer : entry->second) {
    pendingLines_[writer].push_back(writer->FormatLine(channel, message));
  }
}

void LogManager::Flush() {
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  std::map<LogWriter*, LogLineList> batch;
  // Swapping first keeps the loop's map unchanged if a writer logs from WriteLines, which the
  // re-entrant lock permits; such lines wait for the next flush.
  batch.swap(pendingLines_);
  for (const auto& [writer, lines] : batch) {
    try {
      writer->WriteLines(lines);
    } catch (const std::exception&) {
      // Logging never stops the relay: this writer loses this batch.
    }
  }
}

void LogManager::RefreshChannelTable() {
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  // Built aside and swapped in at the end, so a throwing AcceptsChannel leaves the old table
  // whole.
  std::map<CopiedUString<UTF8>, WriterList, TextOrder> table;
  for (const CopiedUString<UTF8>& channel : knownChannels_) {
    WriterList& accepting = table[channel];
    for (LogWriter* writer : writers_) {
      if (writer->AcceptsChannel(channel)) {
        accepting.push_back(writer);
      }
    }
  }
  channelTable_.swap(table);
}

void LogManager::Run() {
  NameCurrentThread("Logging");
  while (!stopEvent_.Wait(flushPeriodMicroseconds_)) {
    try {
      Flush();
      RefreshChannelTable();
    } catch (const std::exception&) {
      // A writer's filter failed; the next period tries again.
    }
  }
  // Delivers lines queued since the last period.
  Flush();
}
