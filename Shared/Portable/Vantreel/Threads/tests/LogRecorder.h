/*
 * Captures log lines for tests. Construction empties one process-wide store and installs the
 * hooks, logging threads then append to the store, and destruction installs null hooks. Writer and
 * readers take the same mutex, and each append wakes the waiters. Keep one recorder alive at a
 * time, because they share the store and the first one destroyed unhooks the others.
 */
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"

// Records the FoundationLog lines written on any thread while it lives ("channel: line").
class LogRecorder {
 public:
  LogRecorder() {
    Clear();
    FoundationLog::Install([](UText<UTF8>) { return true; }, &Record);
  }
  ~LogRecorder() { FoundationLog::Install(nullptr, nullptr); }

  static std::vector<std::string> Lines() {
    const std::lock_guard<std::mutex> lock(State().mutex);
    return State().lines;
  }
  // Waits until a line contains the text; false after 10 s (a hung or missing report).
  static bool WaitForLineContaining(const std::string& text) {
    std::unique_lock<std::mutex> lock(State().mutex);
    // The condition is tested before the first wait, so a line recorded earlier is found without a
    // new notification.
    return State().changed.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const std::string& line : State().lines) {
        if (line.find(text) != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
  };
  static Shared& State() {
    static Shared state;
    return state;
  }
  static void Clear() {
    const std::lock_guard<std::mutex> lock(State().mutex);
    State().lines.clear();
  }
  static void Record(UText<UTF8> channel, UText<UTF8> line) {
    const std::lock_guard<std::mutex> lock(State().mutex);
    State().lines.push_back(channel.StdString() + ": " + line.StdString());
    State().changed.notify_all();
  }
};
