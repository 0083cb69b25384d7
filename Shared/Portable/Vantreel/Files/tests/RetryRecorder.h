#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileRetryLog.h"

// One report that a retried operation gave its FileRetryLog.
struct RetryReport {
  std::string kind, operation, location, second;
  unsigned attempt;
  bool operator==(const RetryReport&) const = default;
};

// A FileRetryLog that keeps every report ("succeeded" or "failed"; second "(none)" when absent).
class RecordingRetryLog : public FileRetryLog {
 public:
  void RetrySucceeded(UText<UTF8> operation, const FileLocation& location,
                      const FileLocation* second, unsigned attempt) override {
    Add("succeeded", operation, location, second, attempt);
  }
  void RetryFailed(UText<UTF8> operation, const FileLocation& location, const FileLocation* second,
                   unsigned attempt) override {
    Add("failed", operation, location, second, attempt);
  }
  std::vector<RetryReport> reports;

 private:
  void Add(const char* kind, UText<UTF8> operation, const FileLocation& location,
           const FileLocation* second, unsigned attempt) {
    reports.push_back({kind, operation.StdString(), location.Text().StdString(),
                       second == nullptr ? "(none)" : second->Text().StdString(), attempt});
  }
};

// While it lives, retry pauses are recorded instead of slept (microseconds, in order), and the
// optional action runs at each pause with the number of pauses so far, so a test can change the
// file system between two attempts.
class RecordedPauses {
 public:
  RecordedPauses() {
    State() = {};
    previous_ = SetFileRetrySleeperForTest(Record);
  }
  ~RecordedPauses() { SetFileRetrySleeperForTest(previous_); }
  RecordedPauses(const RecordedPauses&) = delete;
  RecordedPauses& operator=(const RecordedPauses&) = delete;

  const std::vector<std::int64_t>& Pauses() const { return State().pauses; }
  void OnPause(std::function<void(std::size_t count)> action) {
    State().action = std::move(action);
  }

 private:
  struct Recorded {
    std::vector<std::int64_t> pauses;
    std::function<void(std::size_t)> action;
  };
  static Recorded& State() {
    static Recorded recorded;
    return recorded;
  }
  static void Record(std::int64_t microseconds) {
    State().pauses.push_back(microseconds);
    if (State().action) {
      State().action(State().pauses.size());
    }
  }

  FileRetrySleeper previous_ = nullptr;
};
