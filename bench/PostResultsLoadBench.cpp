#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/Forwarding/ReportForwarding.h"
#include "Relay/ReportUpload/Intake/PostResultsPlugIn.h"
#include "Relay/ReportUpload/Store/ReportSettings.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "bench/LoadDriver.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/Relay/BatchReports.h"
#include "tests/fakes/ScratchDirectory.h"

// Report intake under load: the post-results plug-in under the real server in this process, its
// forwarders posting to a fake parent on the loopback, and keep-alive clients each posting unique
// reports one after the other for 2 s. Unless a row says otherwise the relay is sized for its
// clients (BufferDirectoryMaxCount 1,000,000, BufferDirectoryMaxSize 1 GiB, batches of up to 4 MB
// each second) and the clients come from 8 addresses, 127.0.0.2-9, as real clients do. Each row
// prints reports accepted per second, 503 answers per second by kind (the plug-in's "Overloaded
// buffer directory. Try again later." or the server's "Server too busy"), reports and MB the
// parent received per second, the 50th and 99th percentile of a POST's answer, and the delay from
// a report's POST to its arrival at the parent. After the clients stop, the driver waits for the
// buffers to drain; every report answered 200 must have reached the parent exactly once, or the
// row fails. The rows:
// - PostResultsIntake, 1 KB from 50 clients: first measures, on the same volume, this disk's
//   ceiling for durable report files (groups of 50 files of 1 KB written, made durable by one
//   syncfs, then renamed into place, for 2 s: one flush per group, which no layout that makes
//   both a file's data and its name durable before the answer can pass); floor: intake accepts a
//   quarter of that ceiling.
// - PostResultsAtDefaults, 100 KB from 50 clients at the service's defaults (a buffer of 10,000
//   files and 3 MB, batches of 1 MB every 3 s): the forwarder bounds intake, and the row prints
//   what reached the parent while the clients posted beside what intake took; no floor.
// - PostResultsCrowd, 200 clients of 1 KB spread over the 8 addresses, then the same 200 behind
//   one address (a NAT, a branch office); floor: the one address gets 0.9 of the rate of the 8.
// - PostResultsCommitFlush/{files,volume}/{quiet,writer}, 1 KB from 50 clients, with each way of
//   flushing a commit (CommitFlush), quietly and beside a process of the driver's own that dirties
//   100 MB/s on the same volume (write, no flush; started 1 s ahead of the clients); after the
//   four, one line that weighs the two ways: the p99 of an answer beside the writer, and the quiet
//   rate. No floor: `--benchmark_filter=PostResultsCommitFlush` compares them alone.
// A floor is judged on the median ratio of pairs of runs, a missed one measured again before it
// counts (FloorJudge.h). The driver exits 1 below a floor or on any loss.

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPostSeconds = 2;
constexpr double kFloorCeilingRatio = 0.25;
constexpr double kFloorCrowdRatio = 0.9;
constexpr double kCeilingSeconds = 2;
constexpr int kCeilingGroup = 50;
constexpr std::size_t kCeilingFileBytes = 1024;
constexpr int kAddresses = 8;  // 127.0.0.2 to 127.0.0.9
constexpr std::int32_t kSizedMaxCount = 1'000'000;
constexpr std::int32_t kSizedMaxSize = 1 << 30;
constexpr std::size_t kWriterBytesPerSecond = 100 << 20;
constexpr auto kWriterLead = std::chrono::seconds(1);
constexpr auto kWriterLifeLimit = std::chrono::seconds(60);
constexpr auto kDrainLimit = std::chrono::seconds(30);
// How long the settings stay new after they were written: their file is read again at every look
// until then (HiveStore.h), which a running relay does not do.
constexpr auto kSettingsSettle = std::chrono::milliseconds(2100);
const std::string kOverloaded = "Overloaded buffer directory. Try again later.";
const std::string kTooBusy = "Server too busy";
const char* const kDirtyWriterFlag = "--dirty-writer";

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The loopback address that client `client` posts from: one of `addresses` from 127.0.0.2 on.
std::string ClientAddress(int client, int addresses) {
  return "127.0.0." + std::to_string(2 + client % addresses);
}

// This disk's ceiling for durable report files per second, in a new folder `path`: groups of
// kCeilingGroup files of kCeilingFileBytes, each written and closed, one syncfs for the group,
// then each renamed into place, for kCeilingSeconds, after one flush of what came before. 0 when a
// step fails.
double DurableReportFilesPerSecond(const std::string& path) {
  const std::string written = path + "/written";
  const std::string placed = path + "/placed";
  if (::mkdir(path.c_str(), 0700) != 0 || ::mkdir(written.c_str(), 0700) != 0 ||
      ::mkdir(placed.c_str(), 0700) != 0) {
    return 0;
  }
  const HandleHolder volume(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string block(kCeilingFileBytes, 'r');
  // What earlier work left unflushed on the volume (deletions to discard among it) is flushed
  // ahead of both measurements.
  if (volume.Get() >= 0 && ::syncfs(volume.Get()) != 0) {
    return 0;
  }
  const Clock::time_point start = Clock::now();
  std::uint64_t files = 0;
  while (volume.Get() >= 0 && Since(start) < kCeilingSeconds) {
    bool failed = false;
    for (int i = 0; i < kCeilingGroup && !failed; ++i) {
      const std::string name = written + "/" + std::to_string(files + i);
      const HandleHolder file(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      failed = file.Get() < 0 || ::write(file.Get(), block.data(), block.size()) !=
                                     static_cast<ssize_t>(block.size());
    }
    failed = failed || ::syncfs(volume.Get()) != 0;
    for (int i = 0; i < kCeilingGroup && !failed; ++i) {
      const std::string name = std::to_string(files + i);
      failed = ::rename((written + "/" + name).c_str(), (placed + "/" + name).c_str()) != 0;
    }
    if (failed) {
      files = 0;
      break;
    }
    files += kCeilingGroup;
  }
  // The files stay until the row's scratch folder goes: deleted now, on a volume mounted with
  // online discard, their blocks would be discarded inside the flushes of the intake that follows.
  return static_cast<double>(files) / Since(start);
}

// The body of the writer process: appends to the new file `path` at kWriterBytesPerSecond, never
// flushing, until it is killed, its parent ends or kWriterLifeLimit passes. 0, or 1 on a failure.
int RunDirtyWriter(const char* path) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const HandleHolder file(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.Get() < 0) {
    return 1;
  }
  constexpr std::size_t kBlock = 1 << 20;
  const std::string block(kBlock, 'd');
  const Clock::time_point start = Clock::now();
  for (std::uint64_t blocks = 0; Clock::now() - start < kWriterLifeLimit; ++blocks) {
    // Paced: block n is written no sooner than n blocks' worth of time after the start.
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(blocks * kBlock) / kWriterBytesPerSecond)));
    if (::write(file.Get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      return 1;
    }
  }
  return 0;
}

// The writer process (RunDirtyWriter) at `path` while it lives: started by the constructor,
// killed and waited for by the destructor, which deletes its file (and the dirty data with it).
class DirtyWriter {
 public:
  explicit DirtyWriter(std::string path) : path_(std::move(path)) {
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
    self.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    char* const arguments[] = {self.data(), const_cast<char*>(kDirtyWriterFlag), path_.data(),
                               nullptr};
    if (self.empty() ||
        ::posix_spawn(&pid_, self.c_str(), nullptr, nullptr, arguments, environ) != 0) {
      pid_ = -1;
    }
  }
  ~DirtyWriter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(path_.c_str());
  }
  DirtyWriter(const DirtyWriter&) = delete;
  DirtyWriter& operator=(const DirtyWriter&) = delete;

  // False once the process has ended (it is then reaped, and never killed).
  bool IsRunning() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0) {
      pid_ = -1;
    }
    return pid_ > 0;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// One intake run.
struct IntakeRow {
  std::size_t bytes = 1024;
  int clients = 50;
  int addresses = kAddresses;
  bool defaults = false;  // the service's default limits instead of a relay sized for its clients
  CommitFlush flush = kReportCommitFlush;
  bool writer = false;  // beside the writer process
};

// What an intake run measured.
struct IntakeFigures {
  double acceptedPerSecond = 0;
  double overloadedPerSecond = 0;
  double tooBusyPerSecond = 0;
  double parentReportsPerSecond = 0;  // from the start until the buffers drained
  double parentMBPerSecond = 0;
  double postingParentReportsPerSecond = 0;  // while the clients posted
  double postingParentMBPerSecond = 0;
  double latencyP50 = 0;  // microseconds
  double latencyP99 = 0;
  double delayP50 = 0;  // seconds
  double delayP99 = 0;
  std::size_t lost = 0;
  std::size_t repeated = 0;
  std::string failure;
};

// What every client notes, under one lock.
struct Tally {
  std::mutex lock;
  std::map<std::string, Clock::time_point> accepted;  // report id -> when it was posted
  std::vector<double> latencies;                      // microseconds
  std::uint64_t overloaded = 0;
  std::uint64_t tooBusy = 0;
  std::string failure;
};

// One keep-alive client from `from` posting reports "{client}-{n} " padded to `bytes`.
void RunClient(int client, const std::string& from, std::uint16_t port, std::size_t bytes,
               Clock::time_point end, Tally& tally) {
  HandleHolder socket = ConnectFrom(from.c_str(), port, 30);
  std::string pending;
  for (int n = 0; Clock::now() < end; ++n) {
    const std::string id = std::to_string(client) + "-" + std::to_string(n) + " ";
    std::string report = id;
    report.resize(bytes, 'r');
    const std::string request =
        "POST /cgi-bin/qzenterprise/PostResults.exe HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
        std::to_string(report.size()) + "\r\n\r\n" + report;
    const Clock::time_point asked = Clock::now();
    if (::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      socket = ConnectFrom(from.c_str(), port, 30);  // the server closed after a refusal
      pending.clear();
      continue;
    }
    std::string head;
    std::string body;
    if (!ReadAnswer(socket.Get(), pending, head, body)) {
      const std::lock_guard<std::mutex> hold(tally.lock);
      tally.failure = "a connection ended without an answer";
      return;
    }
    const double latency = std::chrono::duration<double, std::micro>(Clock::now() - asked).count();
    const std::string status = head.substr(9, 3);
    const bool closes = head.find("Connection: close") != std::string::npos;
    {
      const std::lock_guard<std::mutex> hold(tally.lock);
      tally.latencies.push_back(latency);
      if (status == "200") {
        tally.accepted.emplace(id, asked);
      } else if (status == "503" && body == kOverloaded) {
        ++tally.overloaded;
      } else if (status == "503" && body.find(kTooBusy) != std::string::npos) {
        ++tally.tooBusy;
      } else {
        tally.failure = "an answer " + status + " " + body;
        return;
      }
    }
    if (closes) {
      socket = ConnectFrom(from.c_str(), port, 30);
      pending.clear();
    }
  }
}

double Percentile(std::vector<double>& values, int p) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() * static_cast<std::size_t>(p) / 100];
}

// Runs the row's clients for kPostSeconds against a relay in `scratch`, then drains its buffers.
// `settle` runs once the relay is made, before the clients, while its settings settle.
IntakeFigures RunIntake(
    const IntakeRow& row, const ScratchDirectory& scratch,
    const std::function<void()>& settle = [] {}) {
  // What earlier runs left on the volume (their scratch folders deleted, the discards of that,
  // dirty pages) is flushed first: it would land in this run's flushes, and weigh on the later of
  // two runs compared.
  ::sync();
  FakeParentServer parent;
  parent.SetDefaultReply(FakeReply::Answer(200, "OK", "", {"x-tarvok-itclient-status: 1"}));
  // The batches as they arrive, decoded once the clients are done, so that the driver's own work
  // stays out of what it measures.
  struct Arrival {
    Clock::time_point when;
    std::string body;
  };
  std::mutex arrivalsLock;
  std::vector<Arrival> arrivals;
  parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::lock_guard<std::mutex> hold(arrivalsLock);
    arrivals.push_back({Clock::now(), request.body});
    return std::nullopt;
  });
  const Clock::time_point written = Clock::now();
  WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions", "StoragePath",
                           scratch.Path("storage"));
  WriteConfigurationString(kClientSettings, "VYDRelay", "PostResults", "ParentRelayURL",
                           parent.URL("/cgi-bin/qzenterprise/PostResults.exe"));
  if (!row.defaults) {
    WriteConfigurationString(kClientSettings, "VYDRelay", "PostResults", "ResultTimeLimit", "1");
    WriteConfigurationString(kClientSettings, "VYDRelay", "PostResults", "ResultSizeLimit",
                             std::to_string(4 << 20));
    WriteConfigurationNumber(kMachineSettings, "Dazovevari Ruruvo", "PostResults",
                             "BufferDirectoryMaxCount", kSizedMaxCount);
    WriteConfigurationNumber(kMachineSettings, "Dazovevari Ruruvo", "PostResults",
                             "BufferDirectoryMaxSize", kSizedMaxSize);
  }
  ReportSettings options;
  BufferDirectoryUsage usage;
  const ConfiguredBodySizeLimit bodyLimit;
  QueryResultQueue results(bodyLimit);
  HTTPRequester requester;
  VolumeRoom room;
  ReportForwarding forwarding(options, ReportCertificateSource::None(), requester, results,
                              bodyLimit, ForwarderBackOffOf(3'000'000, 600'000'000), room, usage);
  PlugInRegistry registry;
  registry.Register(
      std::make_unique<PostResultsPlugIn>(usage, forwarding, results, room, row.flush));
  HTTPServerConfiguration configuration("VYDRelay");
  configuration.ServerRootPath = FileLocation(scratch.Path().c_str());
  configuration.PortNumber = 0;
  configuration.BindAddressList = "127.0.0.1";
  configuration.MaxConnections = 2048;
  Event stop;
  HTTPServer server(configuration, registry, stop);
  std::thread pump([&] { server.PumpSockets(); });

  settle();
  std::this_thread::sleep_until(written + kSettingsSettle);
  IntakeFigures figures;
  std::unique_ptr<DirtyWriter> writer;
  if (row.writer) {
    writer = std::make_unique<DirtyWriter>(scratch.Path("dirty"));
    std::this_thread::sleep_for(kWriterLead);
    if (!writer->IsRunning()) {
      figures.failure = "the writer process did not run";
    }
  }
  Tally tally;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(kPostSeconds));
  {
    std::vector<std::thread> threads;
    for (int c = 0; c < row.clients; ++c) {
      threads.emplace_back([&, c] {
        try {
          RunClient(c, ClientAddress(c, row.addresses), server.PortForTest(), row.bytes, end,
                    tally);
        } catch (const std::exception& error) {
          const std::lock_guard<std::mutex> hold(tally.lock);
          tally.failure = error.what();
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  const double postSeconds = Since(start);
  writer.reset();

  // Decodes what arrived so far; true once every report answered 200 has arrived.
  std::map<std::string, int> received;  // report id -> arrivals
  std::vector<double> delays;           // seconds
  std::uint64_t receivedReports = 0;
  std::uint64_t receivedBytes = 0;
  std::uint64_t postingReports = 0;  // of batches that arrived while the clients posted
  std::uint64_t postingBytes = 0;
  std::size_t decoded = 0;
  std::size_t arrived = 0;  // of the accepted ones
  const auto takeArrivals = [&] {
    const std::lock_guard<std::mutex> hold(arrivalsLock);
    for (; decoded < arrivals.size(); ++decoded) {
      for (const std::string& report : ReportsInBatch(arrivals[decoded].body)) {
        const std::string id = report.substr(0, report.find(' ') + 1);
        ++receivedReports;
        receivedBytes += report.size();
        if (arrivals[decoded].when <= end) {
          ++postingReports;
          postingBytes += report.size();
        }
        const auto posted = tally.accepted.find(id);
        if (++received[id] == 1 && posted != tally.accepted.end()) {
          ++arrived;
          delays.push_back(
              std::chrono::duration<double>(arrivals[decoded].when - posted->second).count());
        }
      }
      arrivals[decoded].body.clear();
    }
    return arrived == tally.accepted.size();
  };
  const Clock::time_point drainUntil = Clock::now() + kDrainLimit;
  while (!takeArrivals() && Clock::now() < drainUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double allSeconds = Since(start);
  stop.Set();
  pump.join();
  parent.Stop();
  takeArrivals();

  for (const auto& [id, posted] : tally.accepted) {
    const auto found = received.find(id);
    figures.lost += found == received.end() ? 1 : 0;
    figures.repeated += found != received.end() && found->second > 1 ? 1 : 0;
  }
  figures.acceptedPerSecond = static_cast<double>(tally.accepted.size()) / postSeconds;
  figures.overloadedPerSecond = static_cast<double>(tally.overloaded) / postSeconds;
  figures.tooBusyPerSecond = static_cast<double>(tally.tooBusy) / postSeconds;
  figures.parentReportsPerSecond = static_cast<double>(receivedReports) / allSeconds;
  figures.parentMBPerSecond = static_cast<double>(receivedBytes) / 1e6 / allSeconds;
  figures.postingParentReportsPerSecond = static_cast<double>(postingReports) / postSeconds;
  figures.postingParentMBPerSecond = static_cast<double>(postingBytes) / 1e6 / postSeconds;
  figures.latencyP50 = Percentile(tally.latencies, 50);
  figures.latencyP99 = Percentile(tally.latencies, 99);
  figures.delayP50 = Percentile(delays, 50);
  figures.delayP99 = Percentile(delays, 99);
  if (figures.failure.empty()) {
    figures.failure = tally.failure;
  }
  return figures;
}

// Prints the row's line, and fails the benchmark on a failure or any loss; answers what failed
// (empty for nothing).
std::string Report(benchmark::State& state, const std::string& name, const IntakeRow& row,
                   const IntakeFigures& figures) {
  state.counters["accepted_per_s"] = figures.acceptedPerSecond;
  std::printf(
      "%s: %zu-byte reports, %d clients from %d address%s: %.0f accepted/s; 503/s: %.1f "
      "overloaded, %.1f server too busy; parent: %.0f reports/s, %.2f MB/s; answer p50 %.0f us, "
      "p99 %.0f us; POST to parent p50 %.2f s, p99 %.2f s; lost %zu, repeated %zu\n",
      name.c_str(), row.bytes, row.clients, row.addresses, row.addresses == 1 ? "" : "es",
      figures.acceptedPerSecond, figures.overloadedPerSecond, figures.tooBusyPerSecond,
      figures.parentReportsPerSecond, figures.parentMBPerSecond, figures.latencyP50,
      figures.latencyP99, figures.delayP50, figures.delayP99, figures.lost, figures.repeated);
  std::fflush(stdout);
  std::string failure;
  if (!figures.failure.empty()) {
    failure = name + ": " + figures.failure;
    MissFloor(state, failure);
  }
  if (figures.lost != 0 || figures.repeated != 0) {
    failure = name + ": " + std::to_string(figures.lost) + " reports lost, " +
              std::to_string(figures.repeated) + " received more than once";
    MissFloor(state, failure);
  }
  return failure;
}

// Notes the first failure of a case's measurements.
void NoteFailure(FloorCase& c, const std::string& failure) {
  if (c.failure.empty()) {
    c.failure = failure;
  }
}

void PostResultsIntake(benchmark::State& state) {
  for (auto _ : state) {
    // Pairs of the intake and the ceiling, measured again while they leave the verdict open.
    FloorCase intake;
    intake.rows.emplace_back("intake against durable report files", 2, kFloorCeilingRatio);
    FloorRow& ratios = intake.rows.front();
    const auto measure = [&](FloorCase& c) {
      const ScratchDirectory scratch;
      double ceilingPerSecond = 0;
      const IntakeRow row;
      const IntakeFigures figures = RunIntake(row, scratch, [&] {
        ceilingPerSecond = DurableReportFilesPerSecond(scratch.Path("ceiling"));
      });
      NoteFailure(c, Report(state, "PostResultsIntake", row, figures));
      std::printf(
          "PostResultsIntake: durable report files (groups of %d, one syncfs each) %.0f/s; intake "
          "%.0f/s; ratio %.2f\n",
          kCeilingGroup, ceilingPerSecond, figures.acceptedPerSecond,
          ceilingPerSecond > 0 ? figures.acceptedPerSecond / ceilingPerSecond : 0.0);
      std::fflush(stdout);
      if (ceilingPerSecond <= 0) {
        NoteFailure(c, "the ceiling for durable report files could not be measured");
      }
      ratios.Add(figures.acceptedPerSecond, ceilingPerSecond);
    };
    MeasureUntilJudged(intake, measure, DriverBudget());
    std::printf("PostResultsIntake: median ratio %.2f (%s), floor %.2f\n", ratios.Ratio(),
                ratios.repeated ? "the runs of its repeats" : "its run", kFloorCeilingRatio);
    std::fflush(stdout);
    if (!intake.failure.empty()) {
      MissFloor(state, intake.failure);
    } else if (!intake.IsMet(ratios)) {
      char floor[160];
      std::snprintf(floor, sizeof floor,
                    "intake %.0f reports/s, below %.2f of %.0f durable report files/s (medians)",
                    ratios.MedianOf(1), kFloorCeilingRatio, ratios.MedianOf(0));
      MissFloor(state, floor);
    }
  }
}
BENCHMARK(PostResultsIntake)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void PostResultsAtDefaults(benchmark::State& state) {
  for (auto _ : state) {
    const ScratchDirectory scratch;
    IntakeRow row;
    row.bytes = 100 * 1024;
    row.defaults = true;
    const IntakeFigures figures = RunIntake(row, scratch);
    Report(state, "PostResultsAtDefaults", row, figures);
    std::printf(
        "PostResultsAtDefaults: while the clients posted the parent received %.0f reports/s, "
        "%.2f MB/s; intake %.0f/s, %.0f/s refused for a full buffer\n",
        figures.postingParentReportsPerSecond, figures.postingParentMBPerSecond,
        figures.acceptedPerSecond, figures.overloadedPerSecond);
    std::fflush(stdout);
  }
}
BENCHMARK(PostResultsAtDefaults)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void PostResultsCrowd(benchmark::State& state) {
  for (auto _ : state) {
    // Pairs of the one address and the 8, in turns whose order rotates from pair to pair,
    // measured again while they leave the verdict open.
    FloorCase crowd;
    crowd.rows.emplace_back("one address against 8", 2, kFloorCrowdRatio);
    FloorRow& ratios = crowd.rows.front();
    const auto measure = [&](FloorCase& c) {
      const std::size_t pair = ratios.runs.front().size();
      double rates[2] = {};  // 8 addresses, one address
      for (std::size_t turn = 0; turn < 2; ++turn) {
        IntakeRow row;
        row.clients = 200;
        row.addresses = (turn + pair) % 2 == 0 ? 8 : 1;
        const ScratchDirectory scratch;
        const IntakeFigures figures = RunIntake(row, scratch);
        NoteFailure(c, Report(state, "PostResultsCrowd", row, figures));
        rates[row.addresses == 1 ? 1 : 0] = figures.acceptedPerSecond;
      }
      std::printf("PostResultsCrowd: one address %.0f/s, 8 addresses %.0f/s; ratio %.2f\n",
                  rates[1], rates[0], rates[1] / std::max(rates[0], 1e-9));
      std::fflush(stdout);
      ratios.Add(rates[1], rates[0]);
    };
    MeasureUntilJudged(crowd, measure, DriverBudget());
    std::printf("PostResultsCrowd: median ratio %.2f (%s), floor %.2f\n", ratios.Ratio(),
                ratios.repeated ? "the runs of its repeats" : "its run", kFloorCrowdRatio);
    std::fflush(stdout);
    if (!crowd.IsMet(ratios) && crowd.failure.empty()) {
      char floor[160];
      std::snprintf(floor, sizeof floor,
                    "200 clients behind one address %.0f reports/s, below %.2f of %.0f/s over 8 "
                    "(medians)",
                    ratios.MedianOf(1), kFloorCrowdRatio, ratios.MedianOf(0));
      MissFloor(state, floor);
    }
  }
}
BENCHMARK(PostResultsCrowd)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The four figures of PostResultsCommitFlush as they come: [flush][writer].
IntakeFigures flushFigures[2][2];
bool flushMeasured[2][2] = {};

// What the files' flush may cost of the quiet rate.
constexpr double kFlushQuietRateLoss = 0.1;

const char* FlushName(CommitFlush flush) {
  return flush == CommitFlush::kFiles ? "files" : "volume";
}

void PostResultsCommitFlush(benchmark::State& state) {
  IntakeRow row;
  row.flush = state.range(0) == 0 ? CommitFlush::kFiles : CommitFlush::kVolume;
  row.writer = state.range(1) != 0;
  for (auto _ : state) {
    const ScratchDirectory scratch;
    const IntakeFigures figures = RunIntake(row, scratch);
    Report(state,
           std::string("PostResultsCommitFlush: ") + FlushName(row.flush) +
               (row.writer ? ", beside a writer of 100 MB/s" : ", quiet"),
           row, figures);
    flushFigures[state.range(0)][state.range(1)] = figures;
    flushMeasured[state.range(0)][state.range(1)] = true;
  }
  if (flushMeasured[0][0] && flushMeasured[0][1] && flushMeasured[1][0] && flushMeasured[1][1]) {
    const IntakeFigures& filesQuiet = flushFigures[0][0];
    const IntakeFigures& filesBeside = flushFigures[0][1];
    const IntakeFigures& volumeQuiet = flushFigures[1][0];
    const IntakeFigures& volumeBeside = flushFigures[1][1];
    const double quietRatio = volumeQuiet.acceptedPerSecond > 0
                                  ? filesQuiet.acceptedPerSecond / volumeQuiet.acceptedPerSecond
                                  : 0.0;
    // The files' flush earns its place by a lower p99 beside the writer at no more than a tenth
    // of the quiet rate.
    const bool keepFiles =
        filesBeside.latencyP99 < volumeBeside.latencyP99 && quietRatio >= 1 - kFlushQuietRateLoss;
    std::printf(
        "PostResultsCommitFlush: beside the writer p99 %.0f us (files), %.0f us (volume); quiet "
        "%.0f/s (files), %.0f/s (volume), ratio %.2f; the flush to keep: %s (relay's: %s)\n",
        filesBeside.latencyP99, volumeBeside.latencyP99, filesQuiet.acceptedPerSecond,
        volumeQuiet.acceptedPerSecond, quietRatio, keepFiles ? "files" : "volume",
        FlushName(kReportCommitFlush));
    std::fflush(stdout);
  }
}
BENCHMARK(PostResultsCommitFlush)
    ->ArgNames({"volume", "writer"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kDirtyWriterFlag) == 0) {
    return RunDirtyWriter(argv[2]);
  }
  return RunLoadDriver(argc, argv);
}
