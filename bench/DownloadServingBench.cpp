#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Relay/Downloads/Serve/DownloadMirrorPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/OpenSSL/MappedHashes.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "bench/BenchDownloadCache.h"
#include "bench/LoadDriver.h"
#include "bench/SideBySide.h"

// Cached downloads served by the relay's download mirror plug-in beside nginx on the same files:
// 1,000 files of 100 KiB and four of 100 MiB in a cache folder, indexed before timing, fetched by
// digest ("/qzmirror/downloads/sha1/{hex}") by wrk against each server in turn. Prints requests
// and MB per second of 100 KiB files at 50 and at 500 connections, MB per second of one and of
// eight 100 MiB streams, each with the relay/nginx ratio; a sample of answers is compared byte for
// byte. (Small answers beside the streams: ServingSideBySideBench's mixed case.) Exits 1 when a
// floor is missed (100 KiB at 50 and at 500 connections >= 0.9 of nginx's requests per second;
// one 100 MiB stream >= 0.97 of its MB per second, this machine's noise between pairs of equal
// servers, each server's pump and wrk on one core for it as SideBySide.h says; each the median of
// the per-run ratios of three runs in turns, measured again before it counts as missed and then
// judged on the repeats: LoadDriver.h) or an answer is wrong. Without nginx or wrk it says so and
// measures nothing (`make bench` installs both).

namespace {

namespace fs = std::filesystem;

constexpr int kSmallFiles = 1000;
constexpr std::size_t kSmallBytes = 100 * 1024;
constexpr int kLargeFiles = 4;
constexpr std::size_t kLargeBytes = 100 * 1024 * 1024;
constexpr int kSeconds = 3;
// The least rate of 100 KiB answers against nginx's, on 50 and on 500 connections.
constexpr double kManyFloor = 0.9;

// wrk with the paths script, each connection asking for the file's paths in turn from a random
// place.
WrkFigures RunWrk(std::uint16_t port, const std::string& pathsFile, int connections, int seconds,
                  const std::vector<int>& cores = {}) {
  WrkLoad load;
  load.connections = connections;
  load.seconds = seconds;
  load.script = fs::path(pathsFile).parent_path().string() + "/paths.lua";
  load.scriptArguments = pathsFile;
  load.cores = cores;
  return RunWrk(port, load);
}

// Whether GETs of the sample paths answer 200 with exactly the files' bytes.
bool AnswersMatch(std::uint16_t port, const std::vector<std::string>& paths,
                  const std::vector<fs::path>& files) {
  try {
    HandleHolder socket = ConnectFrom("127.0.0.2", port, 30);
    std::string pending;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string request = "GET " + paths[i] + " HTTP/1.1\r\nHost: bench\r\n\r\n";
      std::string head;
      std::string body;
      if (::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(request.size()) ||
          !ReadAnswer(socket.Get(), pending, head, body) ||
          head.compare(0, 12, "HTTP/1.1 200") != 0) {
        return false;
      }
      std::ifstream in(files[i], std::ios::binary);
      const std::string expected((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
      if (body != expected) {
        return false;
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Writes the bytes to a new file and moves it into the cache under its SHA-1; answers the path
// that serves it.
std::string Cache(DownloadCache& cache, const fs::path& staging, const std::string& bytes) {
  std::ofstream(staging, std::ios::binary) << bytes;
  const FileLocation source(staging.c_str());
  const MappedHashes hashes = MakeSHA256AndSHA1Hashes(source, nullptr);
  cache.Add(source, hashes);
  return "/qzmirror/downloads/sha1/" + hashes.SHA1().ToHexStdString();
}

std::string Random(std::mt19937_64& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

void WritePaths(const std::string& file, const std::vector<std::string>& paths) {
  std::ofstream out(file);
  for (const std::string& path : paths) {
    out << path << "\n";
  }
}

}  // namespace

int main() {
  if (std::system("command -v nginx >/dev/null 2>&1 && command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("nginx or wrk is not installed: nothing to compare (make bench installs them)\n");
    return 0;
  }
  if (!StartSocketSystem(0, 0, nullptr)) {
    std::fprintf(stderr, "the socket system did not start\n");
    return 1;
  }
  Pin(ClientCores());
  Event stop;
  BenchDownloadCache downloads(std::uint64_t{4} << 30, stop);
  const ScratchDirectory& scratch = downloads.scratch;
  FakeDownloadSettings& settings = downloads.settings;
  DownloadCache& cache = downloads.cache;

  std::mt19937_64 random(20261213);
  std::vector<std::string> small;
  std::vector<std::string> large;
  const fs::path staging = scratch.Path() + "/staging";
  for (int i = 0; i < kSmallFiles; ++i) {
    small.push_back(Cache(cache, staging, Random(random, kSmallBytes)));
  }
  for (int i = 0; i < kLargeFiles; ++i) {
    large.push_back(Cache(cache, staging, Random(random, kLargeBytes)));
  }
  cache.Synchronize(stop);
  const std::string work = scratch.Path();
  WritePaths(work + "/small.txt", small);
  WritePaths(work + "/large.txt", large);
  WritePaths(work + "/one.txt", {large[0]});
  std::ofstream(work + "/paths.lua")
      << "local paths = {}\nlocal next = 0\n"
         "function init(args)\n  for line in io.lines(args[1]) do paths[#paths + 1] = line end\n"
         "  next = math.random(#paths) - 1\nend\n"
         "function request()\n  next = next % #paths + 1\n"
         "  return wrk.format(\"GET\", paths[next])\nend\n";
  fs::permissions(scratch.Path(), fs::perms::owner_all | fs::perms::group_exec |
                                      fs::perms::others_exec);

  HTTPServerConfiguration configuration("VYDRelay");
  fs::create_directories(work + "/root");
  fs::create_directories(work + "/nginx");
  configuration.ServerRootPath = FileLocation((work + "/root").c_str());
  configuration.PortNumber = 0;
  configuration.BindAddressList = "127.0.0.1";
  PlugInRegistry registry;
  registry.Register(std::make_unique<DownloadMirrorPlugIn>(settings, cache, downloads.manager));
  HTTPServer relay(configuration, registry, stop);
  std::atomic<pid_t> pumpTask{0};
  std::thread pump([&] {
    pumpTask = ::gettid();
    Pin(ServerCores());
    relay.PumpSockets();
  });
  const std::uint16_t relayPort = relay.PortForTest();
  const std::uint16_t nginxPort = FreeLoopbackPort();
  const pid_t nginx =
      StartNginx(work + "/nginx", work + "/root", nginxPort,
                 "  location /qzmirror/downloads/ { alias " + work + "/downloads/; }\n");
  int status = 0;
  if (nginx < 0) {
    std::fprintf(stderr, "nginx did not start\n");
    status = 1;
  } else {
    const std::string nginxWorker = NginxWorkerProcess(nginx);
    std::vector<std::string> samplePaths;
    std::vector<fs::path> sampleFiles;
    for (const int i : {0, 1, 499, 998, 999}) {
      samplePaths.push_back(small[static_cast<std::size_t>(i)]);
      sampleFiles.push_back(settings.GetDownloadCacheFolder().Text().StdString() + "/" +
                            small[static_cast<std::size_t>(i)].substr(25));
    }
    for (const auto& [name, port] : {std::pair{"relay", relayPort}, std::pair{"nginx", nginxPort}}) {
      if (!AnswersMatch(port, samplePaths, sampleFiles)) {
        MissFloor(std::string(name) + " answered a sample of files wrongly");
      }
    }
    std::printf("%-52s %12s %12s %7s %7s\n", "case", "relay", "nginx", "ratio", "floor");
    using F = WrkFigures;
    // The relay's runs and nginx's, in turns whose order rotates from run to run.
    struct Sides {
      std::vector<F> ours;
      std::vector<F> theirs;
      // The first run judged: 0, or once repeated the first of the repeats (LoadDriver.h).
      std::size_t from = 0;
      bool Failed() const {
        return std::any_of(ours.begin(), ours.end(), [](const F& run) { return run.failed; }) ||
               std::any_of(theirs.begin(), theirs.end(), [](const F& run) { return run.failed; });
      }
      double Ratio(double F::*figure) const { return Median(RatiosOf(figure)); }
      std::vector<double> RatiosOf(double F::*figure) const {
        return Ratios(Of(ours, figure), Of(theirs, figure), from);
      }
      static std::vector<double> Of(const std::vector<F>& runs, double F::*figure) {
        std::vector<double> values;
        for (const F& run : runs) {
          values.push_back(run.*figure);
        }
        return values;
      }
    };
    const auto both = [&](const std::string& paths, int connections, int runs, Sides& sides) {
      for (int run = 0; run < runs; ++run) {
        for (int turn = 0; turn < 2; ++turn) {
          const bool relayTurn = (turn + run) % 2 == 0;
          (relayTurn ? sides.ours : sides.theirs)
              .push_back(RunWrk(relayTurn ? relayPort : nginxPort, work + "/" + paths, connections,
                                kSeconds,
                                connections == 1 ? OneConnectionClientCores()
                                                 : std::vector<int>{}));
        }
      }
    };
    // Measures a case; a floor missed is measured again before it counts (LoadDriver.h).
    const auto measure = [&](const std::string& paths, int connections, int runs, double F::*figure,
                             double floor) {
      Sides sides;
      const auto caseStart = std::chrono::steady_clock::now();
      both(paths, connections, runs, sides);
      const double caseSeconds = SecondsSince(caseStart);
      for (int repeat = 0;
           repeat < kMostRepeatsOfAMiss && !sides.Failed() &&
           VerdictIsOpen(sides.RatiosOf(figure), floor, false, repeat != 0) &&
           RepeatFits(caseSeconds);
           ++repeat) {
        if (repeat == 0) {
          sides.from = sides.ours.size();
        }
        both(paths, connections, runs, sides);
      }
      return sides;
    };
    const auto row = [&](const std::string& name, const Sides& sides, double F::*figure,
                         double floor) {
      const double ratio = sides.Ratio(figure);
      const bool failed = sides.Failed();
      std::printf("%-52s %12.1f %12.1f %7.2f %7s%s\n", name.c_str(),
                  Median(From(Sides::Of(sides.ours, figure), sides.from)),
                  Median(From(Sides::Of(sides.theirs, figure), sides.from)), ratio,
                  floor > 0 ? std::to_string(floor).substr(0, 4).c_str() : "-",
                  failed ? "  (failed requests)" : "");
      if (failed || !MeetsFloor(ratio, floor)) {
        MissFloor(name);
      }
    };
    const Sides fifty = measure("small.txt", 50, 3, &F::requestsPerSecond, kManyFloor);
    row("100 KiB, 50 connections, requests/s", fifty, &F::requestsPerSecond, kManyFloor);
    row("100 KiB, 50 connections, MB/s", fifty, &F::megabytesPerSecond, 0);
    const Sides many = measure("small.txt", 500, 3, &F::requestsPerSecond, kManyFloor);
    row("100 KiB, 500 connections, requests/s", many, &F::requestsPerSecond, kManyFloor);
    row("100 KiB, 500 connections, MB/s", many, &F::megabytesPerSecond, 0);
    // The one stream with each server's busy thread on one core (SideBySide.h).
    Pin(OneConnectionServerCores(), pumpTask);
    PinTasks(nginxWorker, OneConnectionServerCores());
    const Sides one = measure("one.txt", 1, 3, &F::megabytesPerSecond, 0.97);
    Pin(ServerCores(), pumpTask);
    PinTasks(nginxWorker, ServerCores());
    row("100 MiB, one stream, MB/s", one, &F::megabytesPerSecond, 0.97);
    const Sides eight = measure("large.txt", 8, 1, &F::megabytesPerSecond, 0);
    row("100 MiB, eight streams, MB/s", eight, &F::megabytesPerSecond, 0);

    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }
  stop.Set();
  pump.join();
  return status != 0 || floorMissed ? 1 : 0;
}
