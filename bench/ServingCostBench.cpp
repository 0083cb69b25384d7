#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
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
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "bench/LoadDriver.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/ScratchDirectory.h"

// What serving one answer costs the server: pump wake-ups while idle, the system calls of the pump
// thread for one file (traced with strace), the latency of sequential requests on one kept
// connection, and resident memory per paused download and per idle kept connection; then the real
// VYDRelay on a scratch state root: how soon its second start answers (the first made its key)
// and the latency of ClientRegister's "Version" request. Prints each
// figure beside its bound and exits 1 when one is missed. Without strace the traced figures are
// skipped (`make bench` installs it). The bounds: the median of 1,000 sequential 1 KB GETs under
// 0.5 ms; under 10 idle wake-ups a second over 5 s; for one 1 KB file at most one openat and one
// fstat, no fcntl, no poll over every socket, no read of /etc/localtime; for one unthrottled 100 KB
// answer at most 2 sends (the head, one sendfile); under 4 KiB resident per idle kept
// connection (of 2,048) and 64 KiB per paused 100 MB download (of 512); the relay's second start
// answering within 2 s (one second of it is the wait for the upload manager's acknowledgement,
// which looks every second) and the median "Version" request under 1 ms.

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The server, counting the passes of its pump and noting the pump thread's id.
class CountingServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;
  std::atomic<std::uint64_t> passes{0};
  std::atomic<pid_t> pumpThread{0};

 protected:
  void OnPump() override {
    pumpThread = ::gettid();
    ++passes;
  }
};

int status = 0;

void Report(const char* what, double value, double bound, const char* unit) {
  const bool missed = value >= bound;
  std::printf("%-62s %10.2f %-8s (bound < %.2f)%s\n", what, value, unit, bound,
              missed ? "  MISSED" : "");
  if (missed) {
    std::fprintf(stderr, "FLOOR MISSED: %s\n", what);
    status = 1;
  }
}

HandleHolder Connect(std::uint16_t port, const char* from = "127.0.0.2") {
  HandleHolder client = ConnectFrom(from, port, 30);
  const int noDelay = 1;
  ::setsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  return client;
}

// Sends the request and reads its whole answer; false on a failure or a status other than 200.
bool Exchange(int socket, const std::string& request) {
  std::string pending;
  std::uint64_t bodyBytes = 0;
  return ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(request.size()) &&
         ReadOKAnswer(socket, pending, bodyBytes);
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
}

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return 0;
}

// The system calls of the thread while `work` runs, by name, traced with strace; empty when strace
// did not attach within 30 s.
std::map<std::string, int> TraceThread(pid_t thread, const std::string& folder,
                                       const std::function<void()>& work) {
  const std::string output = folder + "/trace";
  const std::string errors = folder + "/trace-errors";
  fs::remove(output);
  fs::remove(errors);
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    const std::string id = std::to_string(thread);
    std::freopen(errors.c_str(), "w", stderr);
    ::execlp("strace", "strace", "-qq", "-o", output.c_str(), "-p", id.c_str(), nullptr);
    ::_exit(127);
  }
  std::map<std::string, int> calls;
  const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::seconds(30);
  // strace creates its output file once it has attached.
  while (!fs::exists(output) && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool attached = fs::exists(output);
  if (attached) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    work();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ::kill(tracer, SIGINT);
  ::waitpid(tracer, nullptr, 0);
  if (!attached) {
    return calls;
  }
  std::ifstream trace(output);
  std::string line;
  while (std::getline(trace, line)) {
    const std::size_t open = line.find('(');
    if (open != std::string::npos && line.find("resumed>") == std::string::npos) {
      ++calls[line.substr(0, open)];
    }
    if (line.find("/etc/localtime") != std::string::npos) {
      ++calls["/etc/localtime"];
    }
  }
  return calls;
}

int Count(const std::map<std::string, int>& calls, std::initializer_list<const char*> names) {
  int total = 0;
  for (const char* name : names) {
    const auto found = calls.find(name);
    total += found == calls.end() ? 0 : found->second;
  }
  return total;
}

// Asks the port for "/" until an answer comes (true) or a minute passes.
bool AwaitFirstAnswer(std::uint16_t port) {
  const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::minutes(1);
  const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  while (SteadyClock::now() < deadline) {
    try {
      const HandleHolder client = ConnectFrom("127.0.0.2", port, 10);
      char head[9];
      if (::send(client.Get(), request.data(), request.size(), MSG_NOSIGNAL) > 0 &&
          ::recv(client.Get(), head, sizeof head, MSG_WAITALL) == sizeof head) {
        return true;
      }
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

pid_t StartRelay() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(VYDRELAY_EXECUTABLE, VYDRELAY_EXECUTABLE, "-d", nullptr);
    ::_exit(127);
  }
  return child;
}

void StopRelay(pid_t relay) {
  ::kill(relay, SIGTERM);
  ::waitpid(relay, nullptr, 0);
}

double MedianMilliseconds(int socket, const std::string& request, int count) {
  std::vector<double> took;
  for (int i = 0; i < count; ++i) {
    const SteadyClock::time_point asked = SteadyClock::now();
    if (!Exchange(socket, request)) {
      std::fprintf(stderr, "a request failed: %s", request.c_str());
      status = 1;
      return 1e9;
    }
    took.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - asked).count());
  }
  std::nth_element(took.begin(), took.begin() + static_cast<std::ptrdiff_t>(took.size() / 2),
                   took.end());
  return took[took.size() / 2];
}

}  // namespace

int main() {
  if (!StartSocketSystem(0, 0, nullptr)) {
    std::fprintf(stderr, "the socket system did not start\n");
    return 1;
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
  ::setrlimit(RLIMIT_NOFILE, &files);

  const ScratchDirectory scratch;
  const std::string webRoot = scratch.Path() + "/root";
  fs::create_directories(webRoot + "/qzmirror");
  std::ofstream(webRoot + "/qzmirror/1k.bin") << std::string(1024, 'a');
  std::ofstream(webRoot + "/qzmirror/100k.bin") << std::string(100 * 1024, 'b');
  std::ofstream(webRoot + "/qzmirror/100m.bin") << std::string(100 * 1024 * 1024, 'c');

  HTTPServerConfiguration configuration("VYDRelay");
  configuration.ServerRootPath = FileLocation(webRoot.c_str());
  configuration.PortNumber = 0;
  configuration.BindAddressList = "127.0.0.1";
  configuration.MaxConnections = 4096;
  const PlugInRegistry registry;
  Event stop;
  CountingServer server(configuration, registry, stop);
  std::thread pump([&] { server.PumpSockets(); });
  const std::uint16_t port = server.PortForTest();

  {
    // Sequential requests on one kept connection.
    const HandleHolder client = Connect(port);
    Report("1 KB file, 1,000 GETs on one kept connection, median",
           MedianMilliseconds(client.Get(), Get("/qzmirror/1k.bin"), 1000), 0.5, "ms");
  }

  {
    // Idle: wake-ups of the pump over five seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t before = server.passes;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Report("idle pump, wake-ups per second over 5 s",
           static_cast<double>(server.passes - before) / 5.0, 10, "/s");
  }

  if (std::system("command -v strace >/dev/null 2>&1") != 0) {
    std::printf("strace is not installed: system calls not counted (make bench installs it)\n");
  } else {
    const HandleHolder client = Connect(port);
    Exchange(client.Get(), Get("/qzmirror/1k.bin"));
    const std::map<std::string, int> file = TraceThread(server.pumpThread, scratch.Path(), [&] {
      Exchange(client.Get(), Get("/qzmirror/1k.bin"));
    });
    if (file.empty()) {
      std::fprintf(stderr, "strace did not attach to the pump\n");
      status = 1;
    } else {
      // Below 2: at most one of each.
      Report("1 KB file, openat/open calls of the pump", Count(file, {"openat", "openat2", "open"}),
             2, "calls");
      Report("1 KB file, fstat/stat calls of the pump",
             Count(file, {"fstat", "newfstatat", "statx", "stat", "lstat"}), 2, "calls");
      Report("1 KB file, reads of /etc/localtime", Count(file, {"/etc/localtime"}), 1, "reads");
      // The file opens with its final flags, and the wait tells the kernel only what changed.
      Report("1 KB file, fcntl calls of the pump", Count(file, {"fcntl"}), 1, "calls");
      Report("1 KB file, poll/ppoll waits over every socket", Count(file, {"poll", "ppoll"}), 1,
             "calls");
    }
    const std::map<std::string, int> large = TraceThread(server.pumpThread, scratch.Path(), [&] {
      Exchange(client.Get(), Get("/qzmirror/100k.bin"));
    });
    if (!large.empty()) {
      // The head, then one sendfile.
      Report("100 KB answer, sends of the pump (sendfile, send, write)",
             Count(large, {"sendfile", "sendto", "sendmsg", "write", "writev"}), 3, "calls");
    }
  }

  {
    // 2,048 idle kept connections, each after one answer, from four addresses (one address holds
    // a quarter of the server's places).
    const char* const addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<HandleHolder> idle;
    const long before = ResidentKiB();
    for (int i = 0; i < 2048; ++i) {
      idle.push_back(Connect(port, addresses[i % 4]));
      if (!Exchange(idle.back().Get(), Get("/qzmirror/1k.bin"))) {
        std::fprintf(stderr, "an idle connection's request failed\n");
        status = 1;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Report("2,048 idle kept connections, resident growth per connection",
           static_cast<double>(ResidentKiB() - before) * 1024.0 / 2048.0, 4096, "bytes");
  }

  {
    // 512 downloads of the 100 MB file whose clients stopped reading after their first MiB (the
    // server's state for a paused answer does not depend on how far it got).
    std::vector<HandleHolder> paused;
    const long before = ResidentKiB();
    const std::string request = Get("/qzmirror/100m.bin");
    char buffer[65536];
    for (int i = 0; i < 512; ++i) {
      paused.push_back(Connect(port));
      ::send(paused.back().Get(), request.data(), request.size(), MSG_NOSIGNAL);
      std::size_t have = 0;
      while (have < (1u << 20)) {
        const ssize_t count = ::recv(paused.back().Get(), buffer, sizeof buffer, 0);
        if (count <= 0) {
          break;
        }
        have += static_cast<std::size_t>(count);
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Report("512 paused 100 MB downloads, resident growth per download",
           static_cast<double>(ResidentKiB() - before) * 1024.0 / 512.0, 65536, "bytes");
  }

  stop.Set();
  pump.join();

  {
    // The real relay, as `make run` seeds a state root, with a server certificate of its making.
    const std::uint16_t relayPort = FreeLoopbackPort();
    WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions", "StoragePath",
                             "server");
    WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions", "StoragePath",
                             "client");
    SeedDevelopmentMasthead();
    WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber",
                             std::to_string(relayPort));
    // The address the port was found free on: on every address the port may be another
    // program's (a connection's own port on another address), which the relay then waits out.
    WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "BindAddressList",
                             "127.0.0.1");
    const pid_t first = StartRelay();
    const bool firstAnswered = AwaitFirstAnswer(relayPort);
    StopRelay(first);
    const SteadyClock::time_point started = SteadyClock::now();
    const pid_t second = StartRelay();
    if (!firstAnswered || !AwaitFirstAnswer(relayPort)) {
      std::fprintf(stderr, "the relay did not answer\n");
      status = 1;
    } else {
      // The start waits once for the upload manager's worker to acknowledge its resume, and such
      // a wait looks every second: the bound is two seconds, still far below a start that makes a
      // new key.
      Report("VYDRelay -d, second start to its first answer",
             std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count(), 2000,
             "ms");
      const HandleHolder client = Connect(relayPort);
      Report("ClientRegister \"Version\", 1,000 GETs on one kept connection, median",
             MedianMilliseconds(client.Get(),
                                Get("/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=Version"),
                                1000),
             1, "ms");
    }
    StopRelay(second);
  }
  return status;
}
