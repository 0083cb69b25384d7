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
// the per-run ratios of three runs in turns; a case with a row missed is measured again, in rounds
// after every case ran once, before it counts as missed, and then judged on the repeats:
// FloorJudge.h) or an answer is wrong. Without nginx or wrk it says so and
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
// The least rate of one 100 MiB stream against nginx's.
constexpr double kOneStreamFloor = 0.97;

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
  fs::permissions(scratch.Path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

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
    for (const auto& [name, port] :
         {std::pair{"relay", relayPort}, std::pair{"nginx", nginxPort}}) {
      if (!AnswersMatch(port, samplePaths, sampleFiles)) {
        MissFloor(std::string(name) + " answered a sample of files wrongly");
      }
    }
    // A case: wrk with a file of paths against each server, `runs` times in turns whose order
    // rotates from run to run; each row judges one of wrk's figures.
    using F = WrkFigures;
    struct DownloadCase : FloorCase {
      std::string paths;
      int connections = 0;
      int runs = 0;
      std::vector<double F::*> figures;  // by row
    };
    const auto make = [](const std::string& paths, int connections, int runs,
                         std::vector<std::pair<FloorRow, double F::*>> rows) {
      DownloadCase c;
      c.paths = paths;
      c.connections = connections;
      c.runs = runs;
      for (auto& [row, figure] : rows) {
        c.rows.push_back(std::move(row));
        c.figures.push_back(figure);
      }
      return c;
    };
    std::vector<DownloadCase> cases{
        make("small.txt", 50, 3,
             {{FloorRow("100 KiB, 50 connections, requests/s", 2, kManyFloor),
               &F::requestsPerSecond},
              {FloorRow("100 KiB, 50 connections, MB/s", 2, 0), &F::megabytesPerSecond}}),
        make("small.txt", 500, 3,
             {{FloorRow("100 KiB, 500 connections, requests/s", 2, kManyFloor),
               &F::requestsPerSecond},
              {FloorRow("100 KiB, 500 connections, MB/s", 2, 0), &F::megabytesPerSecond}}),
        make("one.txt", 1, 3,
             {{FloorRow("100 MiB, one stream, MB/s", 2, kOneStreamFloor), &F::megabytesPerSecond}}),
        make("large.txt", 8, 1,
             {{FloorRow("100 MiB, eight streams, MB/s", 2, 0), &F::megabytesPerSecond}}),
    };
    MeasureUntilJudged(
        std::span(cases),
        [&](DownloadCase& c) {
          // The one stream with each server's busy thread on one core (SideBySide.h).
          const bool lone = c.connections == 1;
          if (lone) {
            Pin(OneConnectionServerCores(), pumpTask);
            PinTasks(nginxWorker, OneConnectionServerCores());
          }
          for (int run = 0; run < c.runs; ++run) {
            F figures[2];  // the relay's and nginx's
            for (int turn = 0; turn < 2; ++turn) {
              const int side = (turn + run) % 2;
              figures[side] =
                  RunWrk(side == 0 ? relayPort : nginxPort, work + "/" + c.paths, c.connections,
                         kSeconds, lone ? OneConnectionClientCores() : std::vector<int>{});
              if (figures[side].failed && c.failure.empty()) {
                c.failure = side == 0 ? "failed requests of the relay" : "failed requests of nginx";
              }
            }
            for (std::size_t r = 0; r < c.rows.size(); ++r) {
              c.rows[r].Add(figures[0].*c.figures[r], figures[1].*c.figures[r]);
            }
          }
          if (lone) {
            Pin(ServerCores(), pumpTask);
            PinTasks(nginxWorker, ServerCores());
          }
        },
        DriverBudget());
    std::printf("%-52s %12s %12s %7s %7s\n", "case", "relay", "nginx", "ratio", "floor");
    for (const DownloadCase& c : cases) {
      for (const FloorRow& row : c.rows) {
        std::printf("%-52s %12.1f %12.1f %7.2f %7s%s%s\n", row.name.c_str(), row.MedianOf(1),
                    row.MedianOf(0), row.Ratio(),
                    row.floor > 0 ? std::to_string(row.floor).substr(0, 4).c_str() : "-",
                    c.failure.empty() ? "" : ("  (" + c.failure + ")").c_str(),
                    c.repeats == 0 ? ""
                                   : ("  judged on " + std::to_string(c.repeats) +
                                      (c.repeats == 1 ? " repeat" : " repeats"))
                                         .c_str());
        if (!c.IsMet(row)) {
          MissFloor(row.name);
        }
      }
    }

    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }
  stop.Set();
  pump.join();
  return status != 0 || floorMissed ? 1 : 0;
}
