#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/MappedHashes.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "bench/LoadDriver.h"
#include "bench/SideBySide.h"
#include "tests/fakes/ScratchDirectory.h"

// The relay's server beside nginx (one worker, sendfile, no access log) on the same files, both
// driven by wrk: the static files of a web root's published folders and, through the download
// mirror plug-in, the same files from a download cache ("/qzmirror/downloads/sha1/{hex}"; nginx
// serves them from the folder by name). The relay runs as bench/ServingBenchServer of this build
// and, with --old, also as the ServingBenchServer of another build (to compare two builds in one
// run; a build of an older tree needs that file and its CMake line copied in). Servers are pinned
// to two cores, wrk to two others (a case on one connection: one core each; SideBySide.h);
// every case runs --runs times (5) against each server for --seconds (1) each, the servers taking
// turns in an order that rotates from run to run, so that a load that comes and goes on the
// machine weighs on all alike.
// The cases: 1 KB and 100 KB on 50 kept connections, 50 KB ranges, one 100 MB stream, 1 KB and
// 100 KB on one connection, 100 KB on 4 kept connections (a client fetching small files on a few),
// a new connection per request, 100 KB on 50 connections while a nice-19 spinner keeps every core
// busy (with 1 KB shown beside it), and the mixed case on both roads: 100 KB answers on 4 kept
// connections while 8 connections stream the 100 MB file without pause (the streams start half a
// second earlier and end after it), its rate and p99 latency, with what the streams moved
// meanwhile shown beside. The streams' wrk runs on two cores of its own (StreamClientCores), where
// the small answers' rate tells the servers apart without wrk's sharing, and, in the rows "clients
// shared", on the small answers' client cores, as clients that share a few cores have it (wrk
// then shares those cores between the streams and the small answers).
// Prints a table to paste: per row the medians of nginx, the old relay and the new relay, the
// medians of the per-run ratios (old/nginx, new/nginx, new/old), the floor and whether the new
// relay meets it, then the servers' CPU time per answer (over all of a server's threads, the
// relay's request threads with its pump), which a row of its own bounds. Once every case has run, a
// case whose row missed a floor is run again, in rounds, while the runs of its repeats leave a
// row's verdict open, and its rows are judged on the runs of its repeats (FloorJudge.h; "judged on
// N repeats" on its line; the figures shown are theirs and the core times all runs'), as long as a
// repeat fits in the driver's budget (--budget seconds, 280 by default: `make bench` stops a driver
// after 300). Exits 1 when the new relay misses a floor or a request fails. Floors (new relay
// against nginx): 0.97 for every case (this machine's noise between equal servers), 1.0 for 100 KB
// on 4 kept connections, 0.9 for the busy one, and in the mixed cases a rate of at least 0.95 and
// a p99 of at most 1.5 times nginx's; on each case with a floor and no streams beside it, a core
// time per answer (per MB for the stream) of at most 1.03 times nginx's (the median of the per-run
// ratios, as for the rates).
// Usage: ServingSideBySideBench [--old {ServingBenchServer}] [--seconds N] [--runs N] [--budget N]
// [text] (only the cases whose name contains the text). Without nginx or wrk on the PATH it says so
// and measures nothing (`make bench` installs both).

namespace {

namespace fs = std::filesystem;

constexpr double kFloor = 0.97;
constexpr double kFewConnectionsFloor = 1.0;
constexpr double kBusyFloor = 0.9;
constexpr double kMixedRateFloor = 0.95;
constexpr double kMixedLatencyBound = 1.5;
// The most core time per answer against nginx's, on every case that has a floor and no streams
// beside it (this machine's noise between equal servers).
constexpr double kCoreBound = 1.03;
// The connections that stream beside the small answers, and how long before them they start.
constexpr int kStreams = 8;
constexpr auto kStreamLead = std::chrono::milliseconds(500);

struct Case {
  const char* name;
  std::string target;
  int connections;
  std::vector<std::string> headers;
  bool megabytes;       // compare MB/s rather than requests/s
  bool busy;            // every core kept busy meanwhile
  std::string streams;  // beside kStreams streams of this target (the mixed case)
  double floor;         // 0: shown without one
  // The streams' wrk on the small answers' client cores rather than on cores of its own.
  bool streamsOnClientCores = false;
};

// A server's time on a core in microseconds over all its threads (the schedstat of each task of
// the process: nginx's worker, the relay's server with its pump and request threads), so that
// work moved to another thread counts as much as the pump's own.
double CoreMicroseconds(const std::string& process) {
  double running = 0;
  std::error_code error;
  for (const fs::directory_entry& task : fs::directory_iterator(process + "/task", error)) {
    std::ifstream file(task.path() / "schedstat");
    double taskRunning = 0;
    if (file >> taskRunning) {
      running += taskRunning;
    }
  }
  return running / 1000.0;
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

struct Server {
  const char* name;
  std::uint16_t port = 0;
  std::string process;  // its folder under /proc
};

// One run of a case against one server: what wrk saw and the server's core time per answer.
struct Sample {
  WrkFigures figures;
  double coreMicrosecondsPerAnswer = 0;
  double streamsMegabytesPerSecond = 0;  // the streams beside, in the mixed case
};

Sample Measure(const Server& server, const Case& c, int seconds) {
  WrkLoad load;
  load.target = c.target;
  load.connections = c.connections;
  load.seconds = seconds;
  load.latency = !c.streams.empty();
  load.headers = c.headers;
  std::future<WrkFigures> streams;
  if (!c.streams.empty()) {
    streams = std::async(std::launch::async, [&] {
      WrkLoad streaming;
      streaming.target = c.streams;
      streaming.connections = kStreams;
      streaming.seconds = seconds + 1;
      streaming.cores = c.streamsOnClientCores ? ClientCores() : StreamClientCores();
      return RunWrk(server.port, streaming);
    });
    std::this_thread::sleep_for(kStreamLead);
  }
  const bool lone = c.connections == 1 && c.streams.empty();
  if (lone) {
    PinTasks(server.process, OneConnectionServerCores());
    load.cores = OneConnectionClientCores();
  }
  const double before = CoreMicroseconds(server.process);
  Sample sample;
  sample.figures = RunWrk(server.port, load);
  // A stream's answers are few and the last one is cut off by the end of the run: its core time
  // is counted per MB that wrk read.
  const double done = c.megabytes ? sample.figures.megabytesPerSecond * seconds
                                  : static_cast<double>(sample.figures.requests);
  sample.coreMicrosecondsPerAnswer =
      (CoreMicroseconds(server.process) - before) / std::max(done, 1e-9);
  if (lone) {
    PinTasks(server.process, ServerCores());
  }
  if (streams.valid()) {
    const WrkFigures streamed = streams.get();
    sample.figures.failed = streamed.failed || sample.figures.failed;
    sample.streamsMegabytesPerSecond = streamed.megabytesPerSecond;
  }
  return sample;
}

// A case under judgement: its rows (the rate, and the core time per answer or, beside streams,
// the p99 latency and the streams' rate), each with every server's runs.
struct Measured : FloorCase {
  const Case* c = nullptr;
};

// The rows of a case, with no run yet.
std::vector<FloorRow> Rows(const Case& c, std::size_t servers) {
  std::vector<FloorRow> rows{
      FloorRow(std::string(c.name) + (c.megabytes ? ", MB/s" : ", req/s"), servers, c.floor)};
  if (c.streams.empty()) {
    rows.emplace_back(
        std::string(c.name) + (c.megabytes ? ", us per MB" : ", us per answer") + " on a core",
        servers, c.floor == 0 ? 0 : kCoreBound, true);
  } else {
    rows.emplace_back(std::string(c.name) + ", p99 ms", servers, kMixedLatencyBound, true);
    // What the streams beside them moved meanwhile: shown, without a floor.
    rows.emplace_back(std::string(c.name) + ", the streams' MB/s", servers, 0);
  }
  return rows;
}

// Runs the case `runs` times, the servers in turns that rotate, and adds the runs to its rows.
void RunCase(const std::vector<Server>& servers, Measured& m, int runs, int seconds) {
  const Case& c = *m.c;
  std::optional<BusyCores> busy;
  if (c.busy) {
    busy.emplace();
  }
  for (int run = 0; run < runs; ++run) {
    for (std::size_t turn = 0; turn < servers.size(); ++turn) {
      const std::size_t s = (turn + static_cast<std::size_t>(run)) % servers.size();
      const Sample sample = Measure(servers[s], c, seconds);
      if (sample.figures.failed && m.failure.empty()) {
        m.failure = std::string(servers[s].name) + " failed requests";
      }
      m.rows[0].runs[s].push_back(c.megabytes ? sample.figures.megabytesPerSecond
                                              : sample.figures.requestsPerSecond);
      if (c.streams.empty()) {
        m.rows[1].runs[s].push_back(sample.coreMicrosecondsPerAnswer);
      } else {
        m.rows[1].runs[s].push_back(sample.figures.p99Microseconds / 1000.0);
        m.rows[2].runs[s].push_back(sample.streamsMegabytesPerSecond);
      }
    }
  }
}

std::string Cell(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Prints a row of the case (servers: nginx, then the relays, the new one last), with the core
// time per answer of every run when `cores` is given, and the repeats the case took; answers
// whether the new relay met the row's floor.
bool PrintRow(const Measured& m, const FloorRow& row, const FloorRow* cores) {
  const std::size_t last = row.runs.size() - 1;
  const bool old = row.runs.size() == 3;
  const char* figure = row.atMost ? "%.2f" : "%.0f";
  const bool met = m.IsMet(row);
  const std::size_t from = row.judgedFrom;
  std::printf("%-58s %9s %9s %9s %9s %9s %7s %7s %5s", row.name.c_str(),
              Cell(row.MedianOf(0), figure).c_str(),
              old ? Cell(row.MedianOf(1), figure).c_str() : "-",
              Cell(row.MedianOf(last), figure).c_str(),
              old ? Cell(MedianRatio(row.runs[1], row.runs[0], from), "%.2f").c_str() : "-",
              Cell(row.Ratio(), "%.2f").c_str(),
              old ? Cell(MedianRatio(row.runs[last], row.runs[1], from), "%.2f").c_str() : "-",
              row.floor == 0 ? "-" : ((row.atMost ? "<=" : ">=") + Cell(row.floor, "%.2f")).c_str(),
              !m.failure.empty() ? "FAIL"
              : met              ? "yes"
                                 : "NO");
  if (cores != nullptr) {
    std::printf("   %.1f", Median(cores->runs[0]));
    for (std::size_t s = 1; s < cores->runs.size(); ++s) {
      std::printf(" / %.1f", Median(cores->runs[s]));
    }
  }
  if (m.repeats != 0) {
    std::printf("   judged on %d repeat%s", m.repeats, m.repeats == 1 ? "" : "s");
  }
  std::printf("\n");
  std::fflush(stdout);
  return met;
}

// The hexadecimal SHA-1 of the file.
std::string SHA1Hex(const std::string& path) {
  return MakeSHA256AndSHA1Hashes(FileLocation(path.c_str()), nullptr).SHA1().ToHexStdString();
}

std::string Option(int& argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) {
      const std::string value = argv[i + 1];
      std::copy(argv + i + 2, argv + argc, argv + i);
      argc -= 2;
      return value;
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string oldServer = Option(argc, argv, "--old");
  const std::string secondsOption = Option(argc, argv, "--seconds");
  const std::string runsOption = Option(argc, argv, "--runs");
  const std::string budgetOption = Option(argc, argv, "--budget");
  const int seconds = secondsOption.empty() ? 1 : std::max(std::atoi(secondsOption.c_str()), 1);
  const int runs = runsOption.empty() ? 5 : std::max(std::atoi(runsOption.c_str()), 1);
  const double budgetSeconds =
      budgetOption.empty() ? kDriverBudgetSeconds : std::atof(budgetOption.c_str());
  const std::string only = argc > 1 ? argv[1] : "";
  if (std::system("command -v nginx >/dev/null 2>&1 && command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("nginx or wrk is not installed: nothing to compare (make bench installs them)\n");
    return 0;
  }
  if (!StartSocketSystem(0, 0, nullptr)) {
    std::fprintf(stderr, "the socket system did not start\n");
    return 1;
  }
  InitializeOpenSSL(false);
  const std::string newServer =
      (fs::read_symlink("/proc/self/exe").parent_path() / "ServingBenchServer").string();

  const ScratchDirectory scratch;
  const std::string webRoot = scratch.Path() + "/root";
  const std::string cache = scratch.Path() + "/cache";
  fs::create_directories(webRoot + "/qzmirror");
  fs::create_directories(cache);
  fs::create_directories(scratch.Path() + "/nginx");
  std::ofstream(webRoot + "/qzmirror/1k.bin") << std::string(1024, 'a');
  std::ofstream(webRoot + "/qzmirror/100k.bin") << std::string(100 * 1024, 'b');
  std::ofstream(webRoot + "/qzmirror/100m.bin") << std::string(100 * 1024 * 1024, 'c');
  // The cache's files are the web root's, linked under their digests.
  std::string cached[2];
  const char* const cachedNames[2] = {"100k.bin", "100m.bin"};
  for (int i = 0; i < 2; ++i) {
    const std::string file = webRoot + "/qzmirror/" + cachedNames[i];
    const std::string hex = SHA1Hex(file);
    fs::create_hard_link(file, cache + "/" + hex);
    cached[i] = "/qzmirror/downloads/sha1/" + hex;
  }
  fs::permissions(scratch.Path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  std::vector<Server> servers{{"nginx", 0, ""}};
  std::vector<ServingBenchServer> relays;
  for (const auto& [name, executable] :
       {std::pair{"old relay", oldServer}, std::pair{"new relay", newServer}}) {
    if (executable.empty()) {
      continue;
    }
    relays.push_back(StartServingBenchServer(executable, webRoot, cache));
    if (relays.back().pid < 0) {
      std::fprintf(stderr, "%s did not start\n", executable.c_str());
      for (ServingBenchServer& relay : relays) {
        relay.Stop();
      }
      return 1;
    }
    servers.push_back({name, relays.back().port, "/proc/" + std::to_string(relays.back().pid)});
  }
  const std::uint16_t nginxPort = FreeLoopbackPort();
  const pid_t nginx =
      StartNginx(scratch.Path() + "/nginx", webRoot, nginxPort,
                 "  location /qzmirror/downloads/sha1/ { alias " + cache + "/; }\n");
  int status = 0;
  if (nginx < 0) {
    std::fprintf(stderr, "nginx did not start\n");
    status = 1;
  } else {
    servers[0].port = nginxPort;
    servers[0].process = NginxWorkerProcess(nginx);
    const std::string ranges = "Range: bytes=25000-74999";
    const Case cases[] = {
        {"1 KB, 50 kept connections", "/qzmirror/1k.bin", 50, {}, false, false, "", kFloor},
        {"100 KB, 50 kept connections", "/qzmirror/100k.bin", 50, {}, false, false, "", kFloor},
        {"50 KB ranges of 100 KB, 50 connections",
         "/qzmirror/100k.bin",
         50,
         {ranges},
         false,
         false,
         "",
         kFloor},
        {"100 MB, one stream", "/qzmirror/100m.bin", 1, {}, true, false, "", kFloor},
        {"1 KB, one kept connection", "/qzmirror/1k.bin", 1, {}, false, false, "", kFloor},
        {"100 KB, one kept connection", "/qzmirror/100k.bin", 1, {}, false, false, "", kFloor},
        {"100 KB, 4 kept connections",
         "/qzmirror/100k.bin",
         4,
         {},
         false,
         false,
         "",
         kFewConnectionsFloor},
        {"1 KB, a new connection per request",
         "/qzmirror/1k.bin",
         4,
         {"Connection: close"},
         false,
         false,
         "",
         kFloor},
        {"busy: 100 KB, 50 connections", "/qzmirror/100k.bin", 50, {}, false, true, "", kBusyFloor},
        {"busy: 1 KB, 50 connections", "/qzmirror/1k.bin", 50, {}, false, true, "", 0},
        {"mixed, static: 100 KB on 4 beside 8 streams of 100 MB",
         "/qzmirror/100k.bin",
         4,
         {},
         false,
         false,
         "/qzmirror/100m.bin",
         kMixedRateFloor},
        {"mixed, cached: 100 KB on 4 beside 8 streams of 100 MB",
         cached[0],
         4,
         {},
         false,
         false,
         cached[1],
         kMixedRateFloor},
        {"mixed, static, clients shared: 100 KB on 4 beside 8 streams",
         "/qzmirror/100k.bin",
         4,
         {},
         false,
         false,
         "/qzmirror/100m.bin",
         kMixedRateFloor,
         true},
        {"mixed, cached, clients shared: 100 KB on 4 beside 8 streams",
         cached[0],
         4,
         {},
         false,
         false,
         cached[1],
         kMixedRateFloor,
         true},
    };
    std::printf("%d runs of %d s each, servers on cores", runs, seconds);
    for (const int core : ServerCores()) {
      std::printf(" %d", core);
    }
    std::printf(", wrk on cores");
    for (const int core : ClientCores()) {
      std::printf(" %d", core);
    }
    std::printf(" (the streams beside on");
    for (const int core : StreamClientCores()) {
      std::printf(" %d", core);
    }
    std::printf(")");
    std::printf("; medians\n%-58s %9s %9s %9s %9s %9s %7s %7s %5s   %s\n", "case", "nginx",
                "old relay", "new relay", "old/nginx", "new/nginx", "new/old", "floor", "met",
                "us per answer on a core: nginx / relays");
    // Every case once, then the cases with a row missed again, in rounds (FloorJudge.h); the
    // table comes at the end.
    std::vector<Measured> measured;
    for (const Case& c : cases) {
      if (std::string(c.name).find(only) != std::string::npos) {
        Measured& m = measured.emplace_back();
        m.c = &c;
        m.rows = Rows(c, servers.size());
      }
    }
    MeasureUntilJudged(
        std::span(measured), [&](Measured& m) { RunCase(servers, m, runs, seconds); },
        DriverBudget(budgetSeconds));
    for (const Measured& m : measured) {
      for (const FloorRow& row : m.rows) {
        // The rate's line shows the core times per answer of every run.
        const FloorRow* cores = &row == &m.rows[0] && m.c->streams.empty() ? &m.rows[1] : nullptr;
        if (!PrintRow(m, row, cores)) {
          std::fprintf(stderr, "FLOOR MISSED: %s%s\n", row.name.c_str(),
                       m.failure.empty() ? "" : (": " + m.failure).c_str());
          status = 1;
        }
      }
    }
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }
  for (ServingBenchServer& relay : relays) {
    relay.Stop();
  }
  return status;
}
