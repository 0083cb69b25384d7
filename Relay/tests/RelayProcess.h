#pragma once
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Platform/ChildProcess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/ScratchDirectory.h"

// How long a test waits for the relay at most.
inline constexpr std::int64_t kLongestRelayWait = 60 * kMicrosecondsPerSecond;

// The real VYDRelay run as a child process with the test's environment (VYD_ROOT), its standard
// output read through a pipe. Waits are bounded (a minute) and wake on the awaited output or file
// change, never on a timer.
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<CopiedUString<UTF8>> arguments) {
    process_.Start(FileLocation(VYDRELAY_EXECUTABLE), arguments, false, true);
  }
  ~RelayProcess() {
    if (process_.HasProcess()) {
      process_.Terminate();
    }
  }

  void Signal(int signal) { kill(process_.ProcessId(), signal); }

  // Reads the standard output until it holds the text (true) or ends or the minute passes.
  bool ReadOutputUntil(const std::string& text) {
    const std::int64_t deadline = Clock::System().DeadlineAfter(kLongestRelayWait);
    while (output_.find(text) == std::string::npos) {
      if (!ReadSomeOutput(deadline)) {
        return false;
      }
    }
    return true;
  }
  // Reads the rest of the output, waits for the exit and answers its status.
  int Finish() {
    const std::int64_t deadline = Clock::System().DeadlineAfter(kLongestRelayWait);
    while (ReadSomeOutput(deadline)) {
    }
    return process_.WaitForExit();
  }
  const std::string& Output() const { return output_; }

 private:
  bool ReadSomeOutput(std::int64_t deadline) {
    if (!Clock::System().WaitUntil(process_.OutputDescriptor(), deadline)) {
      return false;
    }
    char buffer[4096];
    const ssize_t got = read(process_.OutputDescriptor(), buffer, sizeof buffer);
    if (got <= 0) {
      return false;
    }
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  ChildProcess process_;
  std::string output_;
};

// Waits (a minute at most) until the file holds the text, woken by changes in its directory.
inline bool WaitForFileToHold(const std::string& path, const std::string& text) {
  const HandleHolder watch(inotify_init1(IN_CLOEXEC));
  inotify_add_watch(watch.Get(), std::filesystem::path(path).parent_path().c_str(),
                    IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE);
  const std::int64_t deadline = Clock::System().DeadlineAfter(kLongestRelayWait);
  for (;;) {
    if (ReadFile(path).find(text) != std::string::npos) {
      return true;
    }
    if (!Clock::System().WaitUntil(watch.Get(), deadline)) {
      return false;
    }
    char events[4096];
    static_cast<void>(read(watch.Get(), events, sizeof events));
  }
}
