#pragma once
#include <initializer_list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/Logging/LogWriter.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"

// A writer for tests: accepts the channels it is given, formats "{channel}|{thread name}|{message}"
// and records every batch with the thread that wrote it. FailNextBatch makes the next WriteLines
// throw after recording nothing. batchArrived is set by each recorded batch.
class RecordingLogWriter : public LogWriter {
 public:
  explicit RecordingLogWriter(std::initializer_list<UText<UTF8>> channels) {
    SetChannels(channels);
  }

  bool AcceptsChannel(UText<UTF8> channel) override {
    const std::lock_guard<std::mutex> hold(lock_);
    return channels_.count(channel.StdString()) != 0;
  }
  CopiedUString<UTF8> FormatLine(UText<UTF8> channel, UText<UTF8> message) override {
    return CopiedUString<UTF8>(channel.StdString() + "|" + CurrentThreadName().Text().StdString() +
                               "|" + message.StdString());
  }
  void WriteLines(const LogLineList& lines) override {
    const std::lock_guard<std::mutex> hold(lock_);
    if (failNextBatch_) {
      failNextBatch_ = false;
      throw std::runtime_error("disk gone");
    }
    std::vector<std::string> batch;
    for (const CopiedUString<UTF8>& line : lines) {
      batch.push_back(line.Text().StdString());
    }
    batches_.push_back(batch);
    writingThreads_.push_back(CurrentThreadName().Text().StdString());
    batchArrived.Set();
  }

  void SetChannels(std::initializer_list<UText<UTF8>> channels) {
    const std::lock_guard<std::mutex> hold(lock_);
    channels_.clear();
    for (const UText<UTF8> channel : channels) {
      channels_.insert(channel.StdString());
    }
  }
  void FailNextBatch() {
    const std::lock_guard<std::mutex> hold(lock_);
    failNextBatch_ = true;
  }
  std::vector<std::vector<std::string>> Batches() {
    const std::lock_guard<std::mutex> hold(lock_);
    return batches_;
  }
  // Every line of every batch, in order.
  std::vector<std::string> Lines() {
    const std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> all;
    for (const auto& batch : batches_) {
      all.insert(all.end(), batch.begin(), batch.end());
    }
    return all;
  }
  // Set by every recorded batch.
  Event batchArrived;

  std::vector<std::string> WritingThreads() {
    const std::lock_guard<std::mutex> hold(lock_);
    return writingThreads_;
  }

 private:
  std::mutex lock_;
  std::set<std::string> channels_;
  bool failNextBatch_ = false;
  std::vector<std::vector<std::string>> batches_;
  std::vector<std::string> writingThreads_;
};

// The process-wide LogManager started with a RecordingLogWriter of the channels while it lives, and
// stopped (with the writer removed) at the end, for tests of the lines a component logs. The test
// binary links the logging folder.
class LogManagerRecording {
 public:
  explicit LogManagerRecording(std::initializer_list<UText<UTF8>> channels) : writer_(channels) {
    LogManager::Instance().Start();
    LogManager::Instance().AddWriter(writer_);
  }
  ~LogManagerRecording() {
    LogManager::Instance().Stop();
    LogManager::Instance().RemoveWriter(writer_);
  }
  LogManagerRecording(const LogManagerRecording&) = delete;
  LogManagerRecording& operator=(const LogManagerRecording&) = delete;

  // The messages logged so far, without channel and thread. The pending lines are flushed while the
  // manager runs on, so a line logged meanwhile by another thread is never lost.
  std::vector<std::string> Messages() {
    LogManager::Instance().Flush();
    std::vector<std::string> lines = writer_.Lines();
    for (std::string& line : lines) {
      line.erase(0, line.find('|', line.find('|') + 1) + 1);
    }
    return lines;
  }
  // The messages logged so far on the channel, as Messages gives them.
  std::vector<std::string> Messages(UText<UTF8> channel) {
    LogManager::Instance().Flush();
    std::vector<std::string> lines;
    const std::string prefix = channel.StdString() + "|";
    for (const std::string& line : writer_.Lines()) {
      if (line.starts_with(prefix)) {
        lines.push_back(line.substr(line.find('|', prefix.size()) + 1));
      }
    }
    return lines;
  }

 private:
  RecordingLogWriter writer_;
};
