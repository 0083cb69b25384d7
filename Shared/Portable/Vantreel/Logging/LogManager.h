#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "Shared/Portable/Vantreel/Logging/LogWriter.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Threads/Callable.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"

// The router between log statements and log writers. It keeps the registered writers, knows for
// each channel asked about which writers accept it, formats every message once per accepting
// writer on the logging thread, queues the lines per writer, and hands each writer its queue in one
// batch per flush period on its own thread named "Logging" (the call operation is that thread's
// body). A new manager is stopped: statements are dropped until Start, and again after Stop.
// Ownership: writers are borrowed; the process-wide Instance is never destroyed, so threads that
// log while the process ends still find it.
// Threads: any thread may log; one re-entrant lock guards every table and queue and is held while
// writers format and write (so writer operations never run concurrently); Start and Stop belong to
// the owner (the service run), never called at the same time.
class LogManager : public Callable<> {
 public:
  static constexpr std::int64_t kFlushPeriodMicroseconds = 1'000'000;

  // A stopped manager whose Logging thread flushes once per period (microseconds; kNoTimeLimit
  // flushes only at Stop, which tests use to drive batches by hand).
  explicit LogManager(std::int64_t flushPeriodMicroseconds = kFlushPeriodMicroseconds);
  // Stops the manager when it runs.
  ~LogManager() override;
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // The process-wide manager, made on first use with the one-second period.
  static LogManager& Instance();

  // Starts the Logging thread (joining a thread left from an earlier run first). Not while running.
  void Start();
  // Asks the Logging thread to write a last batch and end, and waits for it. Afterwards IsEnabled
  // is false for every channel. Nothing when not running.
  void Stop();

  // Registers the writer and recomputes the channel table (AcceptsChannel errors reach the caller).
  void AddWriter(LogWriter& writer);
  // Unregisters the writer, recomputes the table, then hands it its pending lines (an exception of
  // WriteLines is swallowed). Afterwards the manager no longer refers to it.
  void RemoveWriter(LogWriter& writer);

  // False while stopped. Otherwise whether any writer accepts the channel; a channel not seen
  // before is added to the known ones and the table recomputed, so it is routed at once.
  bool IsEnabled(UText<UTF8> channel);
  // Formats the message for each writer of the channel and queues the lines; nothing when the
  // channel has none. A channel not seen before is added as IsEnabled adds it, so a statement
  // that did not test IsEnabled first is not lost. FormatLine errors reach the caller.
  void Write(UText<UTF8> channel, UText<UTF8> message);
  // Takes every queue and hands each writer its lines, in writer order; an exception of one writer
  // drops its lines and the others are still served.
  void Flush();
  // Rebuilds the channel table from the known channels and each writer's AcceptsChannel.
  void RefreshChannelTable();

  // The Logging thread: names itself, then every period Flush and RefreshChannelTable (failures
  // swallowed) until Stop, then a last Flush.
  void Run() override;

 private:
  using WriterList = std::vector<LogWriter*>;

  std::recursive_mutex lock_;
  // Guarded by lock_.
  std::set<LogWriter*> writers_;
  std::map<CopiedUString<UTF8>, WriterList, TextOrder> channelTable_;
  std::map<LogWriter*, LogLineList> pendingLines_;
  std::set<CopiedUString<UTF8>, TextOrder> knownChannels_;

  const std::int64_t flushPeriodMicroseconds_;
  // Set means stopped; the Logging thread waits on it. running_ mirrors it for the cheap test of
  // every statement.
  Event stopEvent_;
  std::atomic<bool> running_{false};
  // The Logging thread; used by Start and Stop only.
  Thread thread_;
};
