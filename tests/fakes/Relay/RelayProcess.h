#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Platform/ChildProcess.h"
#include "tests/fakes/SocketTestSupport.h"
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
  pid_t ProcessId() const { return process_.ProcessId(); }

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

// A port that nothing listens on now, on every IPv4 address, drawn from below the ephemeral range.
inline std::uint16_t FreePort() {
  // Below the kernel's ephemeral range: a port the system handed out and took back may be taken
  // again as the local port of any outgoing connection before the relay binds it, which a loaded
  // machine running other loopback tests does often enough to fail a test now and then.
  int ephemeralLow = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    range >> ephemeralLow;
  }
  const int low = 20000;
  const int high = std::max(low + 1000, ephemeralLow);
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(low, high - 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(ports(pick));
    const HandleHolder listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return port;
    }
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

// Waits (a minute at most) until the condition holds, looked at first and after every change in
// the folder (an entry created, written, moved into it or deleted).
inline bool WaitForChangeUntil(const std::string& folder, const std::function<bool()>& condition) {
  const HandleHolder watch(inotify_init1(IN_CLOEXEC));
  inotify_add_watch(watch.Get(), folder.c_str(),
                    IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
  const std::int64_t deadline = Clock::System().DeadlineAfter(kLongestRelayWait);
  for (;;) {
    if (condition()) {
      return true;
    }
    if (!Clock::System().WaitUntil(watch.Get(), deadline)) {
      return false;
    }
    char events[4096];
    static_cast<void>(read(watch.Get(), events, sizeof events));
  }
}

// Waits (a minute at most) until the file holds the text, woken by changes in its directory.
inline bool WaitForFileToHold(const std::string& path, const std::string& text) {
  return WaitForChangeUntil(std::filesystem::path(path).parent_path(),
                            [&] { return ReadFile(path).find(text) != std::string::npos; });
}

// What a run of VYDRelay to its end left: its exit status (-1 when it did not end within a minute
// and was killed), its standard output and error, and how long it ran.
struct FinishedRelay {
  int status = -1;
  std::string output;
  std::string error;
  std::chrono::milliseconds took{0};
};

// Runs the real VYDRelay with the arguments and the test's environment to its end, its standard
// output and error kept in files of the folder. A wrapper (a program found on PATH and its
// arguments, as "setpriv ...") runs the relay when given.
inline FinishedRelay RunRelayToEnd(const std::vector<std::string>& arguments,
                                   const std::string& folder,
                                   const std::vector<std::string>& wrapper = {}) {
  const std::string outputPath = folder + "/relay-stdout";
  const std::string errorPath = folder + "/relay-stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> argv;
  for (const std::string& argument : wrapper) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(const_cast<char*>(VYDRELAY_EXECUTABLE));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  FinishedRelay finished;
  Clock& clock = Clock::System();
  const std::int64_t started = clock.MonotonicMicroseconds();
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return finished;
  }
  const HandleHolder ended(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  if (ended.IsEmpty() || !clock.WaitUntil(ended.Get(), clock.DeadlineAfter(kLongestRelayWait))) {
    kill(child, SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  finished.took = std::chrono::milliseconds((clock.MonotonicMicroseconds() - started) / 1000);
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  finished.output = ReadFile(outputPath);
  finished.error = ReadFile(errorPath);
  return finished;
}
