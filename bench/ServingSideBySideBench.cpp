#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "bench/LoadDriver.h"
#include "bench/SideBySide.h"
#include "tests/fakes/ScratchDirectory.h"

// The relay's static files beside nginx (one worker, sendfile, no access log) on one web root:
// each case runs five times against each server, in pairs of runs back to back, and the median
// of the pairs' ratios is compared with the floor (the rates shown are each server's medians).
// Each server is a process of its own (the relay's HTTPServer pumps in a child of this driver,
// as nginx's worker is a child), so that neither shares its address space with the load
// clients' threads. Both servers are pinned to the last core, the load clients to the others.
// The new-connection case opens its connections from several client threads, each leaving the
// source port to the connect (IP_BIND_ADDRESS_NO_PORT, so that loopback TIME_WAITs are reused
// rather than searched at bind), so that the servers' cost per connection, not the client's,
// bounds the rate. The busy cases run while a spinning process at nice 19 keeps every core busy.
// Prints every case's rates, the relay/nginx ratio and, per answer, each server's CPU time and
// its wait for a core (from schedstat: what a busy machine costs it), and exits 1 when a ratio is
// below its floor. An argument runs only the cases whose name contains it. Without nginx on the
// PATH it says so and measures nothing (`make bench` installs nginx-light first).

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Five pairs of runs fit the three minutes of `make bench` with the busy cases.
constexpr double kSeconds = 1.4;
constexpr int kRuns = 5;
// The client threads of the new-connection case.
constexpr int kNewClients = 4;
// Equal to nginx less this machine's noise between alternating pairs of the same server (about
// 3%); on a machine kept busy by spinning processes, 0.9.
constexpr double kFloor = 0.97;
constexpr double kBusyFloor = 0.9;

struct Load {
  double requestsPerSecond = 0;
  double megabytesPerSecond = 0;
  double medianMicroseconds = 0;
  bool failed = false;
};

// A new connection from 127.0.0.2 whose source port the connect picks; reads bounded to 30 s.
HandleHolder ConnectNew(std::uint16_t port) {
  HandleHolder client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  const timeval bound{30, 0};
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7f000002);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (client.IsEmpty() ||
      ::setsockopt(client.Get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0 ||
      ::bind(client.Get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
      ::connect(client.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    throw std::runtime_error("cannot connect");
  }
  return client;
}

// `connections` clients asking for the path one request after the other for kSeconds, on one
// kept connection each or on a new connection per request; with a range, "Range: bytes={range}"
// and a 206 expected.
Load Drive(std::uint16_t port, const std::string& path, const char* range, int connections,
           bool newEach) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n" +
                              (range != nullptr ? "Range: bytes=" + std::string(range) + "\r\n"
                                                : std::string()) +
                              "\r\n";
  const char* const status = range != nullptr ? "HTTP/1.1 206" : "HTTP/1.1 200";
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(kSeconds));
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::vector<std::uint64_t> bytes(static_cast<std::size_t>(connections), 0);
  std::vector<int> failures(static_cast<std::size_t>(connections), 0);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      Pin(ClientCores());
      const auto index = static_cast<std::size_t>(i);
      try {
        HandleHolder socket;
        std::string pending;
        while (Clock::now() < end) {
          if (socket.IsEmpty() || newEach) {
            socket.Reset();
            socket = ConnectNew(port);
            const int noDelay = 1;
            ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
          }
          const Clock::time_point asked = Clock::now();
          if (::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                  static_cast<ssize_t>(request.size()) ||
              !ReadOKAnswer(socket.Get(), pending, bytes[index], status)) {
            ++failures[index];
            return;
          }
          latencies[index].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - asked).count());
        }
      } catch (const std::exception&) {
        ++failures[index];
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Load load;
  std::vector<double> all;
  std::uint64_t totalBytes = 0;
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    totalBytes += bytes[i];
    load.failed = load.failed || failures[i] != 0;
  }
  load.requestsPerSecond = static_cast<double>(all.size()) / seconds;
  load.megabytesPerSecond = static_cast<double>(totalBytes) / seconds / 1e6;
  if (!all.empty()) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2),
                     all.end());
    load.medianMicroseconds = all[all.size() / 2];
  }
  return load;
}

struct Case {
  const char* name;
  const char* path;
  const char* range;  // null: the whole file
  int connections;
  bool newEach;
  bool throughput;  // compare MB/s rather than requests/s
  bool busy;
  double floor;
};

// A thread's or process's time on a core and waiting for one, in microseconds (schedstat).
struct CoreTime {
  double running = 0;
  double waiting = 0;
};

CoreTime ReadCoreTime(const std::string& schedstat) {
  std::ifstream file(schedstat);
  double running = 0;
  double waiting = 0;
  file >> running >> waiting;
  return CoreTime{running / 1000.0, waiting / 1000.0};
}

// nginx's worker: the master's only child, once the master has made it (at most 5 s).
std::string NginxWorkerSchedstat(pid_t master) {
  pid_t worker = 0;
  for (int i = 0; i < 500 && worker == 0; ++i) {
    std::ifstream children("/proc/" + std::to_string(master) + "/task/" +
                           std::to_string(master) + "/children");
    if (!(children >> worker)) {
      worker = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return "/proc/" + std::to_string(worker) + "/schedstat";
}

// One nice-19 process spinning on each core while it lives.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned core = 0; core < std::thread::hardware_concurrency(); ++core) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::setpriority(PRIO_PROCESS, 0, 19);
        volatile std::uint64_t spin = 0;
        for (;;) {
          spin = spin + 1;
        }
      }
      if (child > 0) {
        children_.push_back(child);
      }
    }
  }
  ~BusyCores() {
    for (const pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::vector<pid_t> children_;
};

// One run against one server: its load, and its core time per answer.
struct Run {
  Load load;
  CoreTime perAnswer;
};

Run Measure(std::uint16_t port, const Case& c, const std::string& schedstat) {
  const CoreTime before = ReadCoreTime(schedstat);
  Run run;
  run.load = Drive(port, c.path, c.range, c.connections, c.newEach);
  const CoreTime after = ReadCoreTime(schedstat);
  const double answers = std::max(run.load.requestsPerSecond * kSeconds, 1.0);
  run.perAnswer = CoreTime{(after.running - before.running) / answers,
                           (after.waiting - before.waiting) / answers};
  return run;
}

struct RelayProcess {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// The relay's HTTPServer serving the web root's published folder on a port of 127.0.0.1, pumping
// on the main thread of a child process pinned to the server cores until it is killed.
RelayProcess StartRelay(const std::string& webRoot) {
  int pipe[2];
  if (::pipe(pipe) != 0) {
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    // It goes with the driver, however the driver ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    try {
      Pin(ServerCores());
      HTTPServerConfiguration configuration("VYDRelay");
      configuration.ServerRootPath = FileLocation(webRoot.c_str());
      configuration.PortNumber = 0;
      configuration.BindAddressList = "127.0.0.1";
      const PlugInRegistry registry;
      Event stop;
      HTTPServer relay(configuration, registry, stop);
      const std::uint16_t port = relay.PortForTest();
      if (::write(pipe[1], &port, sizeof port) == sizeof port) {
        ::close(pipe[1]);
        relay.PumpSockets();
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "relay: %s\n", e.what());
    }
    ::_exit(1);
  }
  ::close(pipe[1]);
  RelayProcess relay;
  std::uint16_t port = 0;
  if (child > 0 && ::read(pipe[0], &port, sizeof port) == sizeof port) {
    relay = RelayProcess{child, port};
  } else if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ::close(pipe[0]);
  return relay;
}

}  // namespace

int main(int argc, char** argv) {
  // With an argument, only the cases whose name contains it run.
  const std::string only = argc > 1 ? argv[1] : "";
  if (std::system("command -v nginx >/dev/null 2>&1") != 0) {
    std::printf("nginx is not installed: nothing to compare (make bench installs nginx-light)\n");
    return 0;
  }
  if (!StartSocketSystem(0, 0, nullptr)) {
    std::fprintf(stderr, "the socket system did not start\n");
    return 1;
  }
  const ScratchDirectory scratch;
  const std::string webRoot = scratch.Path() + "/root";
  fs::create_directories(webRoot + "/qzmirror");
  fs::create_directories(scratch.Path() + "/nginx");
  std::ofstream(webRoot + "/qzmirror/1k.bin") << std::string(1024, 'a');
  std::ofstream(webRoot + "/qzmirror/100k.bin") << std::string(100 * 1024, 'b');
  std::ofstream(webRoot + "/qzmirror/100m.bin") << std::string(100 * 1024 * 1024, 'c');
  fs::permissions(scratch.Path(), fs::perms::owner_all | fs::perms::group_exec |
                                      fs::perms::others_exec);

  const RelayProcess relay = StartRelay(webRoot);
  if (relay.pid < 0) {
    std::fprintf(stderr, "the relay did not start\n");
    return 1;
  }
  const std::string pumpSchedstat = "/proc/" + std::to_string(relay.pid) + "/schedstat";
  const std::uint16_t nginxPort = FreeLoopbackPort();
  const pid_t nginx = StartNginx(scratch.Path() + "/nginx", webRoot, nginxPort);
  int status = 0;
  if (nginx < 0) {
    std::fprintf(stderr, "nginx did not start\n");
    status = 1;
  } else {
    const std::string nginxSchedstat = NginxWorkerSchedstat(nginx);
    const Case cases[] = {
        {"1 KB, 50 keep-alive connections, req/s", "/qzmirror/1k.bin", nullptr, 50, false, false,
         false, kFloor},
        {"100 KB, 50 connections, req/s", "/qzmirror/100k.bin", nullptr, 50, false, false, false,
         kFloor},
        {"50 KB ranges of 100 KB, 50 connections, req/s", "/qzmirror/100k.bin", "25000-74999", 50,
         false, false, false, kFloor},
        {"100 MB, one stream, MB/s", "/qzmirror/100m.bin", nullptr, 1, false, true, false, kFloor},
        {"1 KB, one kept-alive connection, req/s", "/qzmirror/1k.bin", nullptr, 1, false, false,
         false, kFloor},
        {"100 KB, one kept-alive connection, req/s", "/qzmirror/100k.bin", nullptr, 1, false,
         false, false, kFloor},
        {"1 KB, a new connection per request, req/s", "/qzmirror/1k.bin", nullptr, kNewClients,
         true, false, false, kFloor},
        {"busy: 100 KB, 50 connections, req/s", "/qzmirror/100k.bin", nullptr, 50, false, false,
         true, kBusyFloor},
        // Shown beside it, without a floor of its own.
        {"busy: 1 KB, 50 keep-alive connections, req/s", "/qzmirror/1k.bin", nullptr, 50, false,
         false, true, 0.0},
    };
    std::printf("%-48s %10s %10s %6s %6s   %s\n", "case", "relay", "nginx", "ratio", "floor",
                "us per answer on a core / waiting for one: relay, nginx");
    for (const Case& c : cases) {
      if (std::string(c.name).find(only) == std::string::npos) {
        continue;
      }
      std::vector<double> ours;
      std::vector<double> theirs;
      std::vector<double> ourRun, ourWait, theirRun, theirWait;
      bool failed = false;
      std::optional<BusyCores> busy;
      if (c.busy) {
        busy.emplace();
      }
      std::vector<double> ratios;
      for (int run = 0; run < kRuns; ++run) {
        // Each pair runs back to back, the first of the pair taking turns, so that a load that
        // comes and goes on the machine weighs on both alike.
        std::optional<Run> first;
        if (run % 2 == 1) {
          first = Measure(nginxPort, c, nginxSchedstat);
        }
        const Run mine = Measure(relay.port, c, pumpSchedstat);
        const Run other = first ? *first : Measure(nginxPort, c, nginxSchedstat);
        failed = failed || mine.load.failed || other.load.failed;
        ours.push_back(c.throughput ? mine.load.megabytesPerSecond
                                    : mine.load.requestsPerSecond);
        theirs.push_back(c.throughput ? other.load.megabytesPerSecond
                                      : other.load.requestsPerSecond);
        ourRun.push_back(mine.perAnswer.running);
        ourWait.push_back(mine.perAnswer.waiting);
        theirRun.push_back(other.perAnswer.running);
        theirWait.push_back(other.perAnswer.waiting);
        ratios.push_back(ours.back() / std::max(theirs.back(), 1e-9));
      }
      busy.reset();
      const double ratio = Median(ratios);
      std::printf("%-48s %10.0f %10.0f %6.2f %6.2f   %.1f / %.1f, %.1f / %.1f%s\n", c.name,
                  Median(ours), Median(theirs), ratio, c.floor, Median(ourRun), Median(ourWait),
                  Median(theirRun), Median(theirWait), failed ? "  (failed requests)" : "");
      std::fflush(stdout);
      if (ratio < c.floor || failed) {
        std::fprintf(stderr, "FLOOR MISSED: %s\n", c.name);
        status = 1;
      }
    }
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }
  ::kill(relay.pid, SIGKILL);
  ::waitpid(relay.pid, nullptr, 0);
  return status;
}
