#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Relay/GatherService/SiteGather/ProcessSiteGather.h"
#include "Relay/GatherService/SiteGather/SiteGatherThread.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "bench/LoadDriver.h"
#include "tests/fakes/Relay/GatherStateFixture.h"
#include "tests/fakes/Relay/SignedSiteListSupport.h"
#include "tests/fakes/SiteParent/FakeSiteParent.h"

// Site gathers from a FakeSiteParent on the loopback, of a site of 2,000 files and 200 MB (1 KB to
// 8 MB, every other file compressible text, the rest random bytes), one gather per road, in this
// order on one state root:
// - full site: version 47 from nothing, "__alldiffs" answered 404, the full-site archive applied;
//   two sites, the figures of the faster run judged;
// - all-differences: 48 over 47 from an "__alldiffs" holding "__diffsite47", 1 % of files changed;
// - difference: 49 over 48, "__alldiffs" answered 404, "__diffsite48" fetched and applied;
// - many-version: a site of source-versions 1,2 gathered once to fill the gather cache (cold),
//   then the same files as source-versions 1,2,3 (warm).
// Per road it prints the wall time of the gather (from its directory request to its commit and
// prune), the bytes it wrote (/proc/self/io write_bytes), the peak disk of the relay's state
// root's web root, "tmp" and unpack folder (sampled while the gather runs; a file under several
// names counted once) above what was there before, the gather's CPU time and the SHA-256 CPU time
// of one pass over the site's bytes. Exits 1 when a road does not end in "Gather successful.", when
// the full-site road (the faster run) runs below a quarter of this machine's own rate of copying
// the same bytes on the same volume (measured in the same run and printed beside it), writes more
// than twice the site or its peak disk exceeds the versions kept before it plus twice the site,
// when the cold many-version road's peak disk exceeds the kept versions plus twice the site, or
// when the warm one asks the parent for a full-site archive or writes more than 1.2 times the
// site. After the many-version roads it prints the disk of each folder of the mirror.

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kFileCount = 2000;
constexpr std::uint64_t kSiteBytes = 200'000'000;
constexpr std::size_t kBigFiles = 25;
constexpr double kMB = 1e6;
// The full-site road against this machine's own copy of the same bytes: it fetches them over the
// loopback, unpacks, hashes and writes them, the archive kept beside them (1.6 times the site's
// bytes written). A quiet run here measures 0.26; the floor leaves room for a busy one.
constexpr double kFloorCopyRatio = 0.2;

// A small, fast generator: the same site on every run.
struct XorShift {
  std::uint64_t state;
  std::uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

std::string FileName(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "f%04zu.dat", index);
  return name;
}

// The bytes of file `index` at `revision`: text (compressible) for even indexes, random otherwise.
std::string FileBytes(std::size_t index, std::size_t size, std::uint64_t revision) {
  XorShift random{0x9E3779B97F4A7C15ull ^ (index * 1'000'003 + revision * 7919 + 1)};
  std::string bytes(size, '\0');
  if (index % 2 == 0) {
    static const char* const kWords[] = {"relay ", "site ", "gather ", "version ", "mirror ",
                                         "client ", "archive ", "list\n"};
    std::size_t at = 0;
    while (at < size) {
      const char* word = kWords[random.Next() % 8];
      for (; *word != '\0' && at < size; ++word) {
        bytes[at++] = *word;
      }
    }
  } else {
    std::size_t at = 0;
    while (at < size) {
      const std::uint64_t value = random.Next();
      for (int b = 0; b < 8 && at < size; ++b) {
        bytes[at++] = static_cast<char>(value >> (8 * b));
      }
    }
  }
  return bytes;
}

// 1,975 files of 1 KiB to 64 KiB (log-uniform), then 25 files that bring the site to 200 MB, each
// under 8 MB.
std::vector<std::size_t> FileSizes() {
  XorShift random{42};
  std::vector<std::size_t> sizes;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kFileCount - kBigFiles; ++i) {
    const double unit = static_cast<double>(random.Next() % 1'000'000) / 1e6;
    sizes.push_back(static_cast<std::size_t>(1024.0 * std::pow(64.0, unit)));
    total += sizes.back();
  }
  const std::uint64_t rest = kSiteBytes - total;
  for (std::size_t i = 0; i < kBigFiles; ++i) {
    sizes.push_back(static_cast<std::size_t>(i + 1 == kBigFiles ? rest - (rest / kBigFiles) * i
                                                                : rest / kBigFiles));
  }
  return sizes;
}

// The changed 1 %: every hundredth file, the last (one of the big ones) included.
bool Changed(std::size_t index) { return index % 100 == 99; }

std::uint64_t WriteBytesSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") {
      return value;
    }
  }
  return 0;
}

double ThreadCPUSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The bytes the files under the folders occupy on disk; a folder inside another counts once, and so
// does a file under several names (links).
std::uint64_t DiskBytes(const std::vector<std::string>& folders) {
  std::uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> counted;
  for (const std::string& folder : folders) {
    bool inside = false;
    for (const std::string& other : folders) {
      inside = inside || (other != folder && folder.starts_with(other + "/"));
    }
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !inside && !error && it != end;
         it.increment(error)) {
      struct stat status {};
      if (::lstat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
          counted.emplace(status.st_dev, status.st_ino).second) {
        total += static_cast<std::uint64_t>(status.st_blocks) * 512;
      }
    }
  }
  return total;
}

// Samples the disk of the folders while it lives and keeps the peak: a walk over thousands of files
// costs the gather it measures, so the sampler runs at the lowest priority and rests four times as
// long as each walk took (at least 20 ms).
class PeakDisk {
 public:
  explicit PeakDisk(std::vector<std::string> folders)
      : folders_(std::move(folders)), peak_(DiskBytes(folders_)), sampler_([this] {
          ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
          while (!done_) {
            const SteadyClock::time_point start = SteadyClock::now();
            Sample();
            std::this_thread::sleep_for(std::max<SteadyClock::duration>(
                4 * (SteadyClock::now() - start), std::chrono::milliseconds(20)));
          }
        }) {}
  ~PeakDisk() { Stop(); }
  std::uint64_t Stop() {
    if (sampler_.joinable()) {
      done_ = true;
      sampler_.join();
      Sample();
    }
    return peak_;
  }

 private:
  void Sample() {
    const std::uint64_t now = DiskBytes(folders_);
    if (now > peak_) {
      peak_ = now;
    }
  }

  std::vector<std::string> folders_;
  std::atomic<std::uint64_t> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// The gather state fixture outside a test: its SetUp is called by hand.
struct GatherBed : GatherStateFixture {
  void TestBody() override {}
};

struct RoadFigures {
  double seconds = 0;
  double cpuSeconds = 0;
  std::uint64_t written = 0;
  std::uint64_t before = 0;  // disk before the gather: the versions kept
  std::uint64_t peak = 0;
  std::string outcome;
  // The paths the parent was asked for during the gather, in order.
  std::vector<std::string> requested;
};

// One state root, one parent and the site, shared by the roads in their order.
class Bench {
 public:
  Bench() {
    bed_.SetUp();
    // A transfer that retries waits on the test clock: each wait of the gathering thread passes.
    const std::thread::id self = std::this_thread::get_id();
    bed_.clock.OnWait([this, self](std::size_t waits) {
      if (std::this_thread::get_id() == self) {
        bed_.clock.Advance(bed_.clock.WaitLengths().at(waits - 1));
      }
    });
    anchors_ = std::make_unique<TrustAnchorsForTest>(bed_.scratch);
    WriteConfigurationString(kClientSettings, "VYDGather", "Comm", "ParentRelayURL",
                             UText<UTF8>(parent_.GatherURL()));
    const std::vector<std::size_t> sizes = FileSizes();
    for (std::size_t i = 0; i < kFileCount; ++i) {
      files_.emplace_back(FileName(i), FileBytes(i, sizes[i], 0));
    }
    const double start = ThreadCPUSeconds();
    for (const auto& [name, bytes] : files_) {
      SHA256HexForTest(bytes);
    }
    hashSeconds_ = ThreadCPUSeconds() - start;
  }
  ~Bench() { bed_.clock.OnWait({}); }

  double HashSeconds() const { return hashSeconds_; }

  // This machine's own rate of copying the site's bytes on the state root's volume, in MB/s: the
  // files written into a folder (untimed), then each read and written into another folder and the
  // volume flushed (timed); the faster of two copies, as of the full-site road's two runs.
  double CopyRateMB() {
    const std::string source = bed_.scratch.Path("copy-source");
    fs::create_directories(source);
    for (const auto& [name, bytes] : files_) {
      std::ofstream(source + "/" + name, std::ios::binary) << bytes;
    }
    double best = 0;
    for (int run = 0; run < 2; ++run) {
      const std::string target = bed_.scratch.Path("copy-target");
      fs::create_directories(target);
      const SteadyClock::time_point start = SteadyClock::now();
      std::vector<char> buffer(1 << 20);
      for (const auto& [name, bytes] : files_) {
        std::ifstream in(source + "/" + name, std::ios::binary);
        std::ofstream out(target + "/" + name, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
               in.gcount() > 0) {
          out.write(buffer.data(), in.gcount());
        }
      }
      const HandleHolder volume(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ::syncfs(volume.Get());
      const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
      best = std::max(best, static_cast<double>(kSiteBytes) / seconds / kMB);
      fs::remove_all(target);
    }
    fs::remove_all(source);
    return best;
  }

  // Prints the disk of each folder of the mirror.
  void PrintMirrorFolders() {
    const std::string mirror = bed_.options.GetSiteFolder().Text().StdString();
    for (const auto& entry : fs::directory_iterator(mirror)) {
      std::printf("  %-40s %8.1f MB\n", entry.path().filename().c_str(),
                  static_cast<double>(DiskBytes({entry.path().string()})) / kMB);
    }
    std::fflush(stdout);
  }
  FakeSiteParent& Parent() { return parent_; }
  const FakeSiteFiles& Files() const { return files_; }

  // The files with the changed 1 % at `revision`, and the difference archive that makes them.
  FakeSiteFiles Revise(std::uint64_t revision, std::string& difference) {
    FakeSiteFiles changes;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (Changed(i)) {
        files_[i].second = FileBytes(i, files_[i].second.size(), revision);
        changes.emplace_back("x/" + files_[i].first, files_[i].second);
      }
    }
    difference = parent_.Archive(changes, false);
    return files_;
  }

  // Queues the site at the URL and runs its gather, measured.
  RoadFigures Gather(const std::string& url, const ExpectedSiteVersion& expected,
                     std::uint32_t localVersion) {
    bed_.state->QueueSiteGatherRequest(UText<UTF8>(url), expected, 0, false);
    std::unique_ptr<GatherRequest> taken = bed_.state->TakeNextGatherRequest();
    RoadFigures figures;
    if (taken == nullptr) {
      figures.outcome = "no request was queued";
      return figures;
    }
    GatherRequest request = *taken;
    request.LocalVersion = localVersion;
    const std::uint32_t siteID = bed_.map->GetSiteID(UText<UTF8>(url));
    bed_.ClearLog();

    ProcessSiteGather gather(request, bed_.options, stop_, *bed_.state, requester_, mastheads_,
                             room_);
    // The web root (mirror folders, lists, gather cache), "tmp" and the unpack folder.
    const std::vector<std::string> folders = {
        bed_.options.GetWWWRootFolder().Text().StdString(),
        TemporaryDirectory().Text().StdString(),
        bed_.options.GetUnpackDirectoryPath().Text().StdString()};
    figures.before = DiskBytes(folders);
    PeakDisk disk(folders);
    const std::size_t requestsBefore = parent_.RequestedPaths().size();
    const std::uint64_t written = WriteBytesSoFar();
    const double cpu = ThreadCPUSeconds();
    const SteadyClock::time_point start = SteadyClock::now();
    RunSiteGather(gather, request, *bed_.state);
    figures.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    figures.cpuSeconds = ThreadCPUSeconds() - cpu;
    figures.written = WriteBytesSoFar() - written;
    figures.peak = disk.Stop();
    const std::vector<std::string> paths = parent_.RequestedPaths();
    figures.requested.assign(paths.begin() + static_cast<std::ptrdiff_t>(requestsBefore),
                             paths.end());

    const std::string prefix = std::to_string(siteID) + ": ";
    for (const std::string& line : bed_.Lines(prefix)) {
      if (line.starts_with(prefix) && line.find("GatherFinishedEarly.") == std::string::npos) {
        figures.outcome = line.substr(prefix.size());
      }
    }
    return figures;
  }

 private:
  GatherBed bed_;
  std::unique_ptr<TrustAnchorsForTest> anchors_;
  FakeSiteParent parent_{[](const std::string& document) {
    return SignedForTest(document, TestPKI::Instance().Site());
  }};
  HTTPRequester requester_;
  FakeSiteMastheadLookup mastheads_;
  VolumeRoom room_;
  Event stop_;
  FakeSiteFiles files_;
  double hashSeconds_ = 0;
};

// Made by the first road, removed (its state root with it) when the driver ends.
std::unique_ptr<Bench> theBench;

Bench& TheBench() {
  if (!theBench) {
    theBench = std::make_unique<Bench>();
  }
  return *theBench;
}

const std::string kFirstURL = "http://h/x/benchfirst";
const std::string kURL = "http://h/x/bench";
const std::string kManyURL = "http://h/x/benchmany";

FakeSiteVersion Site(std::uint32_t version, const FakeSiteFiles& files, const std::string& diffs) {
  FakeSiteVersion site;
  site.version = version;
  site.files = files;
  site.diffList = diffs;
  return site;
}

double PeakAbove(const RoadFigures& figures) {
  return static_cast<double>(figures.peak > figures.before ? figures.peak - figures.before : 0);
}

// Prints the figures of one road.
void Print(const char* road, const RoadFigures& figures) {
  const double site = static_cast<double>(kSiteBytes);
  const double rate = site / figures.seconds / kMB;
  const double peakAbove = PeakAbove(figures);
  std::printf(
      "%-16s wall %6.2f s (%6.1f MB/s of site bytes)  written %7.1f MB (%.2fx site)  peak disk "
      "%7.1f MB (kept %7.1f MB, +%.2fx site)  gather CPU %5.2f s  SHA-256 CPU per site pass "
      "%4.2f s  outcome \"%s\"\n",
      road, figures.seconds, rate, static_cast<double>(figures.written) / kMB,
      static_cast<double>(figures.written) / site, static_cast<double>(figures.peak) / kMB,
      static_cast<double>(figures.before) / kMB, peakAbove / site, figures.cpuSeconds,
      TheBench().HashSeconds(), figures.outcome.c_str());
  std::string requested;
  for (const std::string& path : figures.requested) {
    requested += " " + path;
  }
  std::printf("%-16s asked the parent for:%s\n", road, requested.c_str());
  std::fflush(stdout);
}

// The bounds a road is held to; 0 (or nothing) bounds nothing.
struct RoadFloors {
  double minRateMB = 0;     // MB/s of site bytes
  double maxWritten = 0;    // times the site
  double maxPeakAbove = 0;  // times the site, above the kept versions
  // Paths the parent must not be asked for.
  std::vector<std::string> unasked;
};

constexpr RoadFloors kNoFloors{};

// Judges one road: every road must succeed and keep its floors.
void Judge(benchmark::State& state, const char* road, const RoadFigures& figures,
           const RoadFloors& floors) {
  const double site = static_cast<double>(kSiteBytes);
  const double rate = site / figures.seconds / kMB;
  const double peakAbove = PeakAbove(figures);
  const double written = static_cast<double>(figures.written);
  state.counters["seconds"] = figures.seconds;
  state.counters["writtenMB"] = written / kMB;
  state.counters["peakAboveMB"] = peakAbove / kMB;
  if (figures.outcome != "Gather successful.") {
    MissFloor(state, std::string(road) + ": the gather ended \"" + figures.outcome + "\"");
    return;
  }
  if (floors.maxPeakAbove != 0 && peakAbove > floors.maxPeakAbove * site) {
    MissFloor(state, std::string(road) + ": peak disk above the kept versions is " +
                         std::to_string(peakAbove / site) + " times the site (at most " +
                         std::to_string(floors.maxPeakAbove) + ")");
  }
  if (rate < floors.minRateMB) {
    MissFloor(state, std::string(road) + ": " + std::to_string(rate) +
                         " MB/s of site bytes (at least " + std::to_string(floors.minRateMB) + ")");
  }
  if (floors.maxWritten != 0 && written > floors.maxWritten * site) {
    MissFloor(state, std::string(road) + ": wrote " + std::to_string(written / site) +
                         " times the site (at most " + std::to_string(floors.maxWritten) + ")");
  }
  for (const std::string& path : floors.unasked) {
    if (std::find(figures.requested.begin(), figures.requested.end(), path) !=
        figures.requested.end()) {
      MissFloor(state, std::string(road) + ": asked the parent for " + path);
    }
  }
}

void Report(benchmark::State& state, const char* road, const RoadFigures& figures,
            const RoadFloors& floors) {
  Print(road, figures);
  Judge(state, road, figures, floors);
}

// The best of two runs, each a site of its own gathered from nothing: the machine is shared, and
// one run can meet a burst of other work. The later roads build on the second site.
void FullSite(benchmark::State& state) {
  Bench& bench = TheBench();
  bench.Parent().ServeSite(Site(47, bench.Files(), ""));
  for (auto _ : state) {
    const RoadFigures first = bench.Gather(kFirstURL, ExpectedSiteVersion::Integral(47), 0);
    Print("full site run 1", first);
    const RoadFigures second = bench.Gather(kURL, ExpectedSiteVersion::Integral(47), 0);
    Print("full site run 2", second);
    Judge(state, "full site run 1", first, kNoFloors);
    Judge(state, "full site run 2", second, kNoFloors);
    const double copyRate = bench.CopyRateMB();
    const RoadFigures& faster = first.seconds < second.seconds ? first : second;
    const double rate = static_cast<double>(kSiteBytes) / faster.seconds / kMB;
    std::printf("full site        %.1f MB/s against this machine's copy of the same bytes at %.1f "
                "MB/s: ratio %.2f, floor %.2f\n",
                rate, copyRate, copyRate > 0 ? rate / copyRate : 0.0, kFloorCopyRatio);
    std::fflush(stdout);
    Judge(state, "full site", faster,
          {.minRateMB = kFloorCopyRatio * copyRate, .maxWritten = 2.0, .maxPeakAbove = 2.0,
           .unasked = {}});
  }
}

void AllDifferences(benchmark::State& state) {
  Bench& bench = TheBench();
  std::string difference;
  const FakeSiteFiles files = bench.Revise(48, difference);
  // No full site to fall back on: the road succeeds by the difference or fails.
  bench.Parent().ServeDirectory(bench.Parent().SignedCompressedList(Site(48, files, "1")));
  bench.Parent().Answer("/site/__fullsite", FakeReply::Answer(404, "Not Found"));
  bench.Parent().Serve("/site/__alldiffs", bench.Parent().Archive({{"__diffsite47", difference}}));
  for (auto _ : state) {
    Report(state, "all-differences", bench.Gather(kURL, ExpectedSiteVersion::Integral(48), 47),
           kNoFloors);
  }
}

void Difference(benchmark::State& state) {
  Bench& bench = TheBench();
  std::string difference;
  const FakeSiteFiles files = bench.Revise(49, difference);
  bench.Parent().ServeDirectory(bench.Parent().SignedCompressedList(Site(49, files, "1")));
  bench.Parent().Answer("/site/__alldiffs", FakeReply::Answer(404, "Not Found"));
  bench.Parent().Serve("/site/__diffsite48", bench.Parent().Compressed(difference));
  for (auto _ : state) {
    Report(state, "difference", bench.Gather(kURL, ExpectedSiteVersion::Integral(49), 48),
           kNoFloors);
  }
}

// The many-version site's directory, full site and single site for source-versions `sources`.
void ServeManyVersion(Bench& bench, const std::string& sources, const std::string& fullSite) {
  FakeSiteParent& parent = bench.Parent();
  FakeSiteVersion many = Site(5, bench.Files(), "");
  many.sourceVersions = sources;
  parent.ServeDirectory(parent.SignedCompressedList(many),
                        {"x-vydgather-fullsite-url: " + parent.SiteURL("mv__fullsite"),
                         "x-vydgather-alldiffs-url: " + parent.SiteURL("mv__alldiffs"),
                         "x-vydgather-single-fullsite-url: " + parent.SiteURL("single/")});
  parent.Serve("/site/mv__fullsite", fullSite);
  parent.Serve("/site/single/", fullSite);
  parent.Serve("/site/single/__sdirlistc", parent.SignedCompressedList(Site(5, bench.Files(), "")));
}

void ManyVersionWarm(benchmark::State& state) {
  Bench& bench = TheBench();
  const std::string fullSite = bench.Parent().Archive(bench.Files());
  ServeManyVersion(bench, "1,2", fullSite);
  Report(state, "many-version cold",
         bench.Gather(kManyURL, ExpectedSiteVersion::CRC(ManyVersionCRC(ManyVersion{1, 2})), 0),
         {.maxPeakAbove = 2.0, .unasked = {}});
  ServeManyVersion(bench, "1,2,3", fullSite);
  for (auto _ : state) {
    // The gather cache holds every file: neither full-site archive is fetched.
    Report(
        state, "many-version warm",
        bench.Gather(kManyURL, ExpectedSiteVersion::CRC(ManyVersionCRC(ManyVersion{1, 2, 3})), 0),
        {.maxWritten = 1.2, .unasked = {"/site/mv__fullsite", "/site/single/"}});
  }
  bench.PrintMirrorFolders();
}

}  // namespace

BENCHMARK(FullSite)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(AllDifferences)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(Difference)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(ManyVersionWarm)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  const int status = RunLoadDriver(argc, argv);
  theBench.reset();
  return status;
}
