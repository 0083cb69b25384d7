#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Shared/Portable/Vantreel/Holds/ThisMachine.h"
#include "Relay/ReportUpload/Forwarding/PostResultsForwarder.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/ReportUpload/Forwarding/TextBatchSink.h"
#include "Relay/ReportUpload/Intake/PostResultsCollectionDirectoryWriter.h"
#include "Relay/ReportUpload/Intake/ReportGroupCommitter.h"
#include "Relay/ReportUpload/Store/ResultArchiveWriter.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/ListeningEndpoints.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/FileSizeLimit.h"
#include "tests/fakes/FormatsTestSupport.h"
#include "tests/fakes/HTTP/FixedRequesterPolicy.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/Relay/ForwarderTestSupport.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

void WriteFile(const FileLocation& location, const std::string& content) {
  std::ofstream(location.Text().StdString(), std::ios::binary) << content;
}

// What the forwarder told the buffer's usage, in order: "<from paths> -> <path>", or "<from paths>
// -> parent".
class RecordedBufferChanges : public ReportBufferChanges {
 public:
  void Moved(const std::vector<FileLocation>& from,
             const std::vector<FileLocation>& into) noexcept override {
    Note(Names(from) + " -> " + (into.empty() ? "parent" : Names(into)));
  }
  std::vector<std::string> Told() {
    const std::lock_guard<std::mutex> hold(lock_);
    return told_;
  }

 private:
  static std::string Names(const std::vector<FileLocation>& files) {
    std::string names;
    for (const FileLocation& file : files) {
      names += (names.empty() ? "" : " ") + file.Text().StdString();
    }
    return names;
  }
  void Note(std::string line) {
    const std::lock_guard<std::mutex> hold(lock_);
    told_.push_back(std::move(line));
  }
  std::mutex lock_;
  std::vector<std::string> told_;
};

// The report forwarder's thread over report directories in a scratch folder.
struct DiskForwarderFixture : ForwarderThreadFixture {
  ~DiskForwarderFixture() { Stop(); }
  // As the report forwarding starts it: what a stopped run recorded is finished first.
  void Start() {
    forwarder.emplace(locations, held, settings, requester, stop, parentFailed, bodyLimit,
                      ForwarderBackOffOf(settings), Pace(), *aside, room, *told, randomBits);
    forwarder->FinishRecorded();
    thread = Thread(*forwarder);
  }
  // A record of forwarded files as a stopped run leaves it: their names, each ended by a NUL.
  void Record(const std::string& name, const std::vector<std::string>& files) {
    std::string content;
    for (const std::string& file : files) {
      content += file + '\0';
    }
    WriteFile(locations.GetForwardedDirectory().Child(FileName(UText<UTF8>(name))), content);
  }
  // A plain report in the collection directory, and a file stored as it stands.
  FileLocation StoreReport(const std::string& content) {
    const FileLocation location = locations.NextCollectionLocation();
    WriteFile(location, content);
    return location;
  }
  FileLocation StoreForwarded(const std::string& content) {
    const FileLocation location = locations.NextForwardingLocation();
    WriteFile(location, content);
    return location;
  }
  // Past the give-up interval 6 s after the last success (PostTimeout 1 s), each back-off as long
  // as its random part lets it, so that the fake clock moves for every cycle.
  void GiveUpSoon() {
    randomBits.Set(FixedRandomBits::kHighest);
    settings.postTimeout = 1 * kSecond;
  }
  std::string Collection() const { return locations.BufferPath(); }
  std::string Forwarding() const { return locations.BufferPath() + "/ForwardingBufferDir"; }
  std::string Temporary() const { return locations.BufferPath() + "/TemporaryDir"; }
  std::string Debug() const { return locations.BufferPath() + "/Debug"; }
  std::string Forwarded() const { return locations.BufferPath() + "/ForwardedDir"; }
  std::int64_t Now() { return clock.MonotonicMicroseconds(); }

  TestFileLocations locations{scratch.Path("relay")};
  HeldReports held;
  RecordedBufferChanges changes;
  // The volume that set-aside copies take room on: 1 TiB, half of it free, unless a test sets less.
  std::atomic<std::uint64_t> freeBytes{1ull << 39};
  VolumeRoom room{[this](const FileLocation&) {
    return VolumeSpace{1ull << 40, freeBytes.load()};
  }};
  SetAsideBatches setAside{locations, settings, room};
  // What the forwarder tells of its files, and sets aside with: these unless a test says others.
  ReportBufferChanges* told = &changes;
  SetAsideBatches* aside = &setAside;
  std::optional<PostResultsForwarder> forwarder;
};

// The forwarder over the buffer's own usage, to which reports are posted from client addresses
// as intake posts them, so that the forwarder knows whose each is and intake's door refuses
// networks as the forwarder sets their reports aside.
struct PostedForwarderFixture : DiskForwarderFixture {
  PostedForwarderFixture() {
    told = &*usage;
    aside = &postedAside;
  }
  // Whether a report of `bytes` from `from` would be let in now (nothing is stored).
  bool Admits(const char* from, std::uint64_t bytes = 100) {
    return Reserve(from, bytes).has_value();
  }
  // A plain report from `from`, stored as intake stores it; false when the buffer refused it.
  bool PostFrom(const char* from, const std::string& content) {
    std::optional<BufferDirectoryUsage::Reservation> room = Reserve(from, content.size());
    if (!room || !room->TryGrow(1, content.size())) {
      return false;
    }
    const FileLocation report = locations.NextCollectionLocation();
    WriteFile(report, content);
    room->Publish(report, content.size());
    return room->HandOver();
  }
  std::optional<BufferDirectoryUsage::Reservation> Reserve(const char* from, std::uint64_t bytes) {
    return usage->TryReserve(
        locations.GetForwardingBufferDirectory(), locations.GetCollectionDirectory(),
        settings.bufferMaxCount, settings.bufferMaxSize,
        {.files = 1, .bytes = bytes, .bodyBytes = bytes}, IPAddress::Parse(UText<UTF8>(from)),
        nullptr, locations.GetDebugDirectory());
  }

  // Made anew, in its place, for a restart.
  std::optional<BufferDirectoryUsage> usage{std::in_place};
  SetAsideBatches postedAside{locations, settings, room, *usage};
};

// The reports of a batch: the sections of each packed container, or the section itself.
std::vector<std::string> ReportsIn(const std::string& archive) {
  std::vector<std::string> reports;
  for (const std::string& section : Sections(archive)) {
    if (section.compare(0, 8, std::string("##SC001\0", 8)) == 0) {
      for (const std::string& report : Sections(ContainerContent(section))) {
        reports.push_back(report);
      }
    } else {
      reports.push_back(section);
    }
  }
  std::sort(reports.begin(), reports.end());
  return reports;
}

std::size_t LinesContaining(const LogRecorder& log, const std::string& text) {
  const std::vector<std::string> lines = log.Lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

std::string BigEndian(std::uint32_t value) {
  return Bytes({static_cast<int>(value >> 24), static_cast<int>((value >> 16) & 0xFF),
                static_cast<int>((value >> 8) & 0xFF), static_cast<int>(value & 0xFF)});
}

// A "##SC001" container of a result archive of the reports, as a child relay posts it.
std::string ContainerOf(const std::vector<std::string>& reports) {
  TextBatchSink sink(1 << 20);
  {
    CompressedFileWriter writer;
    writer.SetTarget(sink.Receiver());
    ResultArchiveWriter archive(writer);
    archive.Begin();
    for (const std::string& report : reports) {
      AddTextSection(archive, UText<UTF8>(report));
    }
    archive.End();
  }
  return sink.Text().Text().StdString();
}

// Runs the test on a fresh fixture twice: with batches in "##SN001", and encrypted for a masthead.
// It gets the fixture, whether they are encrypted, and the masthead.
template <class Test>
void ForBothEnvelopes(Test test) {
  const CertificateAndKey masthead = TestCertificateBuilder().NewKey(TestKeyKind::kRSA2048).Build();
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "stored");
    DiskForwarderFixture fixture;
    if (encrypted) {
      fixture.settings.certificate = DuplicateX509(masthead.certificate.Get());
    }
    test(fixture, encrypted, masthead);
  }
}

TEST(PostResultsForwarderTest, BatchIsAnArchiveOfContainersOfTheStoredReports) {
  ForBothEnvelopes(
      [](DiskForwarderFixture& fixture, bool encrypted, const CertificateAndKey& masthead) {
        fixture.StoreReport("first report");
        fixture.StoreReport("second report");
        fixture.Start();
        fixture.Settle(1);
        ASSERT_EQ(fixture.parent.Requests().size(), 1u);
        const FakeRequest request = fixture.parent.Requests().front();
        EXPECT_EQ(request.head.rfind("POST /cgi-bin/bfenterprise/PostResults.exe ", 0), 0u);
        std::string archive;
        if (encrypted) {
          archive = Decrypted(request.body, masthead);
        } else {
          EXPECT_EQ(request.body.substr(0, 8), std::string("##SN001\0", 8));
          archive = request.body.substr(12);
          EXPECT_EQ(request.body.substr(8, 4), BigEndian(Crc32MostSignificantBitFirst(archive)));
        }
        const std::vector<std::string> sections = Sections(archive);
        ASSERT_EQ(sections.size(), 1u);
        EXPECT_EQ(sections[0].substr(0, 8), std::string("##SC001\0", 8));
        EXPECT_EQ(ReportsIn(archive), std::vector<std::string>({"first report", "second report"}));
        EXPECT_TRUE(FilesIn(fixture.Collection()).empty());
        EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());
        EXPECT_TRUE(FilesIn(fixture.Temporary()).empty());
        EXPECT_FALSE(fixture.Failed());
      });
}

TEST(PostResultsForwarderTest, PacksReportsUpToTheSizeLimitPerContainer) {
  DiskForwarderFixture fixture;
  fixture.parent.SetDefaultReply(FakeReply::Answer(500, "Internal Server Error"));  // kept
  for (const char mark : {'a', 'b', 'c'}) {
    fixture.StoreReport(std::string(600000, mark));
  }
  fixture.Start();
  fixture.Settle(1);
  EXPECT_TRUE(FilesIn(fixture.Collection()).empty());
  const std::map<std::string, std::string> packed = FilesIn(fixture.Forwarding());
  ASSERT_EQ(packed.size(), 2u);
  const auto first = packed.begin();
  const auto second = std::next(first);
  EXPECT_EQ(std::stoull(second->first, nullptr, 16), std::stoull(first->first, nullptr, 16) + 1);
  const std::vector<std::string> firstReports = Sections(ContainerContent(first->second));
  const std::vector<std::string> secondReports = Sections(ContainerContent(second->second));
  EXPECT_EQ(firstReports.size(), 2u);
  EXPECT_EQ(secondReports.size(), 1u);
  for (const std::string& report : {firstReports[0], firstReports[1], secondReports[0]}) {
    EXPECT_EQ(report.size(), 600000u);
  }
  // The batch carried both containers byte for byte.
  std::vector<std::string> sent = Sections(ContainerContent(fixture.Bodies().at(0)));
  std::sort(sent.begin(), sent.end());
  std::vector<std::string> stored = {first->second, second->second};
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(sent, stored);
  EXPECT_TRUE(fixture.Failed());
}

// A cycle with nothing to post asks nothing of the parent and is no success: it leaves the
// parent-failure flag as it was and the give-up clock running from the last batch the parent took,
// so that a parent failing after a quiet stretch longer than the give-up interval is said so at
// once.
TEST(PostResultsForwarderTest, ACycleWithNothingToPostIsNoSuccess) {
  for (const bool sizeLimitZero : {true, false}) {
    SCOPED_TRACE(sizeLimitZero);
    DiskForwarderFixture fixture;
    fixture.GiveUpSoon();
    LogRecorder log{kCriticalChannel};
    *fixture.parentFailed.Lock() = true;
    if (sizeLimitZero) {
      fixture.settings.resultSizeLimit = 0;
      fixture.StoreReport("plain");
      fixture.StoreForwarded("as is");
    }
    const std::int64_t start = fixture.Now();
    fixture.Start();
    fixture.Settle(0);
    for (int cycle = 0; cycle < 3; ++cycle) {
      EXPECT_LE(fixture.NextCycle(0) - fixture.Now(), 3 * kSecond) << "one interval apart";
    }
    EXPECT_GT(fixture.Now() - start, fixture.forwarder->GiveUpInterval());
    EXPECT_TRUE(fixture.Failed());
    EXPECT_TRUE(fixture.parent.Requests().empty());
    EXPECT_EQ(FilesIn(fixture.Collection()).size(), sizeLimitZero ? 1u : 0u);
    EXPECT_EQ(FilesIn(fixture.Forwarding()).size(), sizeLimitZero ? 1u : 0u);
    EXPECT_TRUE(FilesIn(fixture.Temporary()).empty());
    if (!sizeLimitZero) {
      fixture.parent.SetDefaultReply(FakeReply::Answer(500, "Internal Server Error"));
      fixture.StoreForwarded("first after the quiet stretch");
      fixture.NextCycle(1);
      EXPECT_TRUE(
          log.WaitForLineContaining("PostResultsForwarder: the parent has taken nothing for "));
    }
  }
}

// What is packed goes first; reports packed in the same cycle go in a second post once the first
// was accepted, and wait for the next cycle otherwise.
TEST(PostResultsForwarderTest, OnlyAnAcceptedBatchIsDeleted) {
  struct Case {
    FakeReply reply;
    bool accepted;
  };
  const Case cases[] = {
      {Accepted("1"), true},
      {Accepted("0"), false},
      {Accepted("11"), false},
      {FakeReply::Answer(200, "OK"), false},
  };
  for (const Case& c : cases) {
    DiskForwarderFixture fixture;
    LogRecorder log{kCriticalChannel};
    fixture.parent.SetDefaultReply(c.reply);
    fixture.StoreReport("plain");
    fixture.StoreForwarded("as is");
    fixture.Start();
    fixture.Park();
    ASSERT_EQ(fixture.parent.Requests().size(), 2u);
    EXPECT_EQ(ReportsIn(ContainerContent(fixture.Bodies().at(0))),
              std::vector<std::string>({"as is"}));
    EXPECT_EQ(ReportsIn(ContainerContent(fixture.Bodies().at(1))),
              std::vector<std::string>({"plain"}));
    EXPECT_TRUE(FilesIn(fixture.Collection()).empty());
    if (c.accepted) {
      EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());
      EXPECT_FALSE(fixture.Failed());
    } else {
      // One cycle of refusals proves nothing yet. The next that posts and gets nothing taken makes
      // a stretch in which the parent takes nothing of these posters: said, every file stays, and
      // no flag: what one poster's reports alone may bring stops nobody else.
      EXPECT_FALSE(fixture.Failed());
      fixture.StoreReport("more");
      fixture.clock.RunNext();
      fixture.Park();
      // Only the fresh container: what the first refused is held apart, posted again once the
      // parent takes another or a pass over what is set aside comes.
      EXPECT_EQ(fixture.parent.Requests().size(), 3u);
      EXPECT_EQ(FilesIn(fixture.Forwarding()).size(), 3u);
      EXPECT_EQ(
          LinesContaining(log,
                          "PostResultsForwarder: the parent refuses every batch of posters "
                          "not known and takes none (Forwarded results document rejected "
                          "by parent. from " +
                              fixture.settings.url +
                              ", setting _VYDRelay_PostResults_ParentRelayURL): they are kept "
                              "and posted again until it takes them, and the batches of "
                              "other networks go on; an answer 200 without "),
          1u)
          << testing::PrintToString(log.Lines());
      EXPECT_EQ(LinesContaining(log, "takes none"), 1u);
      EXPECT_FALSE(fixture.Failed());
      EXPECT_TRUE(FilesIn(fixture.Debug()).empty());
    }
    EXPECT_TRUE(FilesIn(fixture.Temporary()).empty());
  }
}

// A volume without room for a file (EFBIG under a file size limit, a DiskFullError as ENOSPC
// gives) never stops forwarding: what is packed goes from memory, and the plain reports that
// cannot be packed on the volume are packed in memory and go in a batch of their own; each is
// deleted once the parent took it. Packing that waits for room fails no cycle and says so once.
TEST(PostResultsForwarderTest, AFullVolumeNeverStopsForwarding) {
  ForBothEnvelopes([](DiskForwarderFixture& fixture, bool encrypted,
                      const CertificateAndKey& masthead) {
    LogRecorder log{kCriticalChannel};
    fixture.StoreForwarded("packed before");
    fixture.StoreReport("plain one");
    const auto reports = [&](std::size_t request) {
      const std::string body = fixture.Bodies().at(request);
      return ReportsIn(encrypted ? Decrypted(body, masthead) : ContainerContent(body));
    };
    {
      const FileSizeLimit full(8);
      fixture.Start();
      fixture.Settle(2);
      fixture.StoreReport("two");  // fits the limit; its container does not
      fixture.NextCycle(3);
    }
    EXPECT_EQ(reports(0), std::vector<std::string>({"packed before"}));
    EXPECT_EQ(reports(1), std::vector<std::string>({"plain one"}));
    EXPECT_EQ(reports(2), std::vector<std::string>({"two"}));
    EXPECT_TRUE(FilesIn(fixture.Collection()).empty());
    EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());
    EXPECT_TRUE(FilesIn(fixture.Temporary()).empty());
    EXPECT_FALSE(fixture.Failed());
    EXPECT_EQ(LinesContaining(log, "PostResultsForwarder: no room to pack reports, waiting: "), 1u);
  });
}

// A batch built in memory for want of room is held to the body size limit as it is when that
// batch is built: past it the cycle fails and keeps the file; once the limit has grown, the next
// batch carries it.
TEST(PostResultsForwarderTest, ABatchInMemoryFollowsTheBodySizeLimitAtEachBatch) {
  DiskForwarderFixture fixture;
  const std::string report(8192, 'r');
  fixture.StoreForwarded(report);
  fixture.bodyLimit.Set(4096);
  const FileSizeLimit full(8);
  fixture.Start();
  fixture.Settle(0);
  EXPECT_TRUE(fixture.parent.Requests().empty());
  EXPECT_TRUE(fixture.Failed());
  EXPECT_EQ(FilesIn(fixture.Forwarding()).size(), 1u);
  fixture.bodyLimit.Set(1 << 20);
  fixture.NextCycle(1);
  ASSERT_EQ(fixture.Bodies().size(), 1u);
  EXPECT_EQ(ReportsIn(ContainerContent(fixture.Bodies().front())),
            std::vector<std::string>({report}));
  EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());
  EXPECT_FALSE(fixture.Failed());
}

// While posts fail, packing goes on, so that the forwarding buffer directory's limits still hold
// intake back; a packing failure after a failed post is logged, and the post's failure decides
// the cycle.
TEST(PostResultsForwarderTest, PackingGoesOnWhilePostsFail) {
  DiskForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  fixture.parent.SetDefaultReply(FakeReply::Answer(500, "Internal Server Error"));
  fixture.StoreForwarded("refused");
  const FileLocation unreadable = fixture.StoreReport("unreadable");
  fixture.Start();
  {
    const FailingReads failing(unreadable);
    fixture.Settle(1);
  }
  EXPECT_TRUE(log.WaitForLineContaining(unreadable.Text().StdString()));
  EXPECT_EQ(ContentsIn(fixture.Collection()), std::vector<std::string>({"unreadable"}));
  fixture.StoreReport("readable");
  fixture.NextCycle(2);
  EXPECT_TRUE(FilesIn(fixture.Collection()).empty());
  EXPECT_EQ(FilesIn(fixture.Forwarding()).size(), 2u);
  EXPECT_TRUE(fixture.Failed());
}

// Whatever the parent fails, refuses or asks to wait for while it takes no batch stays, however
// long that lasts: past the give-up interval nothing is deleted or set aside, one batch is posted
// at each attempt (and what a refusal held back, again), the forwarder says once for how long the
// parent has taken nothing, once what the answer means (a refusal of the road at fault, a refusal
// of every batch of posters not known, a request to slow down; a failed exchange is the
// requester's to say), sets the parent-failure flag only for a failure or the road's fault, and
// once the parent is back every report stored meanwhile reaches it exactly once. Without a parent
// nothing is posted, the reports are kept and the flag stays clear.
TEST(PostResultsForwarderTest, WhatThePostsNeverGotThroughIsKeptPastTheGiveUpInterval) {
  struct Case {
    const char* name;
    std::function<void(DiskForwarderFixture&)> fail;
    // Transfers in the first cycle, and in each cycle after it (0: posts at the passes over
    // what is set aside, which post again what a refusal holds back, not counted here).
    std::size_t firstTransfers;
    std::size_t transfersPerCycle;
    std::string line;
    bool flag;
  };
  const std::string from =
      " from http://127.0.0.1:{port}/cgi-bin/bfenterprise/PostResults.exe, setting "
      "_VYDRelay_PostResults_ParentRelayURL): ";
  const std::string road = from + "reports are kept and posted again until it takes them; ";
  const Case cases[] = {
      {"Unreachable",
       [](DiskForwarderFixture& f) {
         f.settings.url = "http://127.0.0.1:1/cgi-bin/bfenterprise/PostResults.exe";
       },
       1, 1, "", true},
      {"Answers500",
       [](DiskForwarderFixture& f) {
         f.parent.SetDefaultReply(FakeReply::Answer(500, "Internal Server Error"));
       },
       1, 1, "", true},
      {"Answers503",
       [](DiskForwarderFixture& f) {
         f.parent.SetDefaultReply(FakeReply::Answer(503, "Service Unavailable"));
       },
       1, 1,
       "PostResultsForwarder: the parent asks this relay to slow down (Unexpected HTTP response: "
       "503 Service Unavailable" +
           from +
           "reports and fast results are kept, nothing is refused, and one post goes every 6 s, "
           "reports and fast results in turn (it gave no Retry-After)",
       false},
      {"Answers404",
       [](DiskForwarderFixture& f) {
         f.parent.SetDefaultReply(FakeReply::Answer(404, "Not Found"));
       },
       1, 1,
       "PostResultsForwarder: the parent refuses every batch and takes none (Unexpected HTTP "
       "response: 404 Not Found" +
           road + "a 404 or 405 usually means a wrong path in the URL",
       true},
      {"RejectsTheDocument",
       [](DiskForwarderFixture& f) { f.parent.SetDefaultReply(Accepted("0")); }, 1, 0,
       "PostResultsForwarder: the parent refuses every batch of posters not known and takes none "
       "(Forwarded results document rejected by parent." +
           from +
           "they are kept and posted again until it takes them, and the batches of other "
           "networks go on; an answer 200 without \"x-tarvok-itclient-status: 1\"",
       false},
      {"EmptyURL", [](DiskForwarderFixture& f) { f.settings.url.clear(); }, 0, 0,
       "PostResultsForwarder: parent relay URL is not set (_VYDRelay_PostResults_ParentRelayURL): "
       "reports are kept until it is",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskForwarderFixture fixture;
    fixture.GiveUpSoon();
    LogRecorder log{kCriticalChannel};
    const std::string url = fixture.settings.url;
    c.fail(fixture);
    std::string line = c.line;
    if (const auto port = line.find("{port}"); port != std::string::npos) {
      line.replace(port, 6, std::to_string(fixture.parent.Port()));
    }
    const bool noParent = c.firstTransfers == 0;
    std::vector<std::string> answered;
    const auto store = [&] {
      answered.push_back("report " + std::to_string(answered.size()));
      fixture.StoreReport(answered.back());
    };
    const std::int64_t start = fixture.Now();
    constexpr std::size_t kCycles = 8;
    store();
    fixture.Start();
    fixture.Settle(c.firstTransfers);
    for (std::size_t cycle = 2; cycle <= kCycles; ++cycle) {
      store();
      if (c.transfersPerCycle == 0) {
        fixture.clock.RunNext();
        fixture.Park();
      } else {
        fixture.NextCycle(c.firstTransfers + c.transfersPerCycle * (cycle - 1));
      }
    }
    ASSERT_GT(fixture.Now() - start, 2 * fixture.forwarder->GiveUpInterval());
    std::vector<std::string> kept = ContentsIn(fixture.Collection());
    for (const std::string& container : ContentsIn(fixture.Forwarding())) {
      for (const std::string& report : Sections(ContainerContent(container))) {
        kept.push_back(report);
      }
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, answered);
    EXPECT_TRUE(FilesIn(fixture.Debug()).empty());
    if (c.transfersPerCycle != 0 || noParent) {
      EXPECT_EQ(fixture.requester.Finished(),
                c.firstTransfers + (kCycles - 1) * c.transfersPerCycle);
    }
    if (!line.empty()) {
      EXPECT_EQ(LinesContaining(log, line), 1u) << testing::PrintToString(log.Lines());
    }
    EXPECT_EQ(LinesContaining(log, "Deleting"), 0u);
    EXPECT_EQ(LinesContaining(log, "set aside"), 0u);
    EXPECT_EQ(LinesContaining(log, "URL using bad/illegal format"), 0u);
    const std::vector<std::string> lines = log.Lines();
    // Paced, the wait is the pace's, and the line says so rather than send anyone to the parent.
    const bool paced = std::string(c.name) == "Answers503";
    const std::string waited = paced ? "PostResultsForwarder: no reports went for "
                                     : "PostResultsForwarder: the parent has taken nothing for ";
    const auto said = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(waited) != std::string::npos;
    });
    EXPECT_EQ(fixture.Failed(), c.flag);
    if (noParent) {
      EXPECT_EQ(said, lines.end());
      EXPECT_EQ(lines.size(), 1u);
    } else {
      ASSERT_NE(said, lines.end());
      EXPECT_EQ(LinesContaining(log, waited), 1u);
      EXPECT_EQ(LinesContaining(log, "the parent has taken nothing for "), paced ? 0u : 1u);
      EXPECT_EQ(lines.size(), line.empty() ? 1u : 2u) << testing::PrintToString(lines);
      EXPECT_THAT(*said, HasSubstr(paced ? " s: they wait for the pace the parent asks (one post "
                                           "every 12 s, reports and fast results in turn)"
                                         : " s: reports are kept and posted again until it does"));
      EXPECT_GE(std::stoll(said->substr(said->find(" for ") + 5)), 6);
    }

    fixture.settings.url = url;
    fixture.parent.SetDefaultReply(Accepted());
    store();
    const std::size_t refused = fixture.parent.Requests().size();
    ASSERT_TRUE(fixture.CycleUntil(
        [&] {
          return FilesIn(fixture.Collection()).empty() && FilesIn(fixture.Forwarding()).empty();
        },
        3));
    std::vector<std::string> received;
    const std::vector<std::string> bodies = fixture.Bodies();
    for (std::size_t i = refused; i < bodies.size(); ++i) {
      for (const std::string& report : ReportsIn(ContainerContent(bodies[i]))) {
        received.push_back(report);
      }
    }
    std::sort(received.begin(), received.end());
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(received, answered);
    EXPECT_TRUE(FilesIn(fixture.Debug()).empty());
    EXPECT_FALSE(fixture.Failed());
  }
}

// A parent that refuses each batch holding a report it was told to refuse, with `refusal`, and
// takes the others, counting each report it took. Thread-safe; its state outlives the server's
// use of it.
class ChoosyParent {
 public:
  ChoosyParent(FakeParentServer& parent, FakeReply refusal) : state_(std::make_shared<State>()) {
    state_->refusal = std::move(refusal);
    parent.SetResponder([state = state_](const FakeRequest& request) -> std::optional<FakeReply> {
      const std::vector<std::string> reports = ReportsIn(ContainerContent(request.body));
      const std::lock_guard<std::mutex> hold(state->lock);
      for (const std::string& report : reports) {
        ++state->posted[report];
        if (state->all || state->refused.contains(report) ||
            (state->above != 0 && request.body.size() > state->above)) {
          return state->refusal;
        }
      }
      for (const std::string& report : reports) {
        ++state->taken[report];
      }
      return Accepted();
    });
  }
  void Refuse(const std::string& report) { Change([&](State& s) { s.refused.insert(report); }); }
  void Take(const std::string& report) { Change([&](State& s) { s.refused.erase(report); }); }
  void RefuseAll(bool all) { Change([&](State& s) { s.all = all; }); }
  // Refuses every body longer than `bytes` (0: none).
  void RefuseAbove(std::uint64_t bytes) { Change([&](State& s) { s.above = bytes; }); }
  std::map<std::string, int> Taken() const { return Read().taken; }
  // How often a batch holding the report was posted.
  int Posted(const std::string& report) const {
    const std::map<std::string, int> posted = Read().posted;
    return posted.contains(report) ? posted.at(report) : 0;
  }

 private:
  struct State {
    std::mutex lock;
    FakeReply refusal;
    std::set<std::string> refused;
    bool all = false;
    std::uint64_t above = 0;
    std::map<std::string, int> taken;
    std::map<std::string, int> posted;
  };
  template <class Changing>
  void Change(Changing change) {
    const std::lock_guard<std::mutex> hold(state_->lock);
    change(*state_);
  }
  struct Copy {
    std::map<std::string, int> taken;
    std::map<std::string, int> posted;
  };
  Copy Read() const {
    const std::lock_guard<std::mutex> hold(state_->lock);
    return {state_->taken, state_->posted};
  }
  std::shared_ptr<State> state_;
};

// The one file of the debug directory set aside under a report's own name ("http<status>-" and 16
// hex digits), and its name; none when there is not exactly one.
std::optional<std::pair<std::string, std::string>> SetAsideReport(const std::string& debug,
                                                                  int status) {
  std::optional<std::pair<std::string, std::string>> found;
  for (const auto& [name, content] : FilesIn(debug)) {
    const std::string prefix = "http" + std::to_string(status) + "-";
    if (name.starts_with(prefix) && name.size() == prefix.size() + 16) {
      if (found) {
        return std::nullopt;
      }
      found.emplace(name, content);
    }
  }
  return found;
}

// Runs `cycle` 45 times, past two passes over what is set aside (every 60 s, a cycle every 3 s):
// the report set aside as `path` is posted again at each pass, refused again, said once.
void ExpectRefusedAgainAtEachPass(ChoosyParent& parent, const std::string& report,
                                  const std::string& path, const LogRecorder& log,
                                  const std::function<void()>& cycle) {
  const int posted = parent.Posted(report);
  for (int i = 0; i < 45; ++i) {
    cycle();
  }
  EXPECT_GE(parent.Posted(report), posted + 2);
  EXPECT_LE(parent.Posted(report), posted + 3);
  EXPECT_EQ(LinesContaining(log,
                            "PostResultsForwarder: the parent refused again 1 report of "
                            "posters not known set aside before (Unexpected HTTP response: "
                            "400 Bad Request), the first " +
                                path + ": they stay aside"),
            1u);
}

// A parent that refuses every batch holding one marked report and takes the rest: the batch is
// parted in the same cycle, halves posted at once, until the marked report stands alone, and every
// other report reaches the parent once in that first cycle; the marked one is set aside alone under
// its own name, said once; the cycles keep the interval, the parent-failure flag stays clear and
// nothing says that the road is at fault. It is posted again at each pass over what is set aside,
// every spacing, whether or not the parent takes anything else: refused again it stays, said once;
// once the parent would take it, the next pass, within the spacing and without a restart, brings
// it, and it goes.
TEST(PostResultsForwarderTest, AReportTheParentRefusesGoesAsideAloneAndItsNeighboursGoOn) {
  DiskForwarderFixture fixture;
  fixture.settings.postTimeout = 10 * kSecond;  // the resend spacing: the give-up interval, 60 s
  LogRecorder log{kCriticalChannel};
  ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
  parent.Refuse("marked");
  std::map<std::string, int> answered;
  const auto store = [&](const std::string& report) {
    fixture.StoreReport(report);
    if (report != "marked") {
      answered[report] = 1;
    }
  };
  for (int i = 0; i < 16; ++i) {
    store("report " + std::to_string(i));
    if (i == 11) {
      store("marked");
    }
  }
  fixture.Start();
  fixture.Park();
  EXPECT_EQ(parent.Taken(), answered) << "the neighbours go in the same cycle";
  EXPECT_FALSE(fixture.Failed());
  for (int cycle = 0; cycle < 3 && !SetAsideReport(fixture.Debug(), 400); ++cycle) {
    store("late " + std::to_string(cycle));
    fixture.clock.RunNext();
    fixture.Park();
  }
  const std::optional<std::pair<std::string, std::string>> aside =
      SetAsideReport(fixture.Debug(), 400);
  ASSERT_TRUE(aside) << testing::PrintToString(FilesIn(fixture.Debug()));
  EXPECT_EQ(Sections(ContainerContent(aside->second)), std::vector<std::string>({"marked"}));
  const std::string path = fixture.Debug() + "/" + aside->first;
  // Said, with the spell's count, at the pass that posts it again (below).
  EXPECT_EQ(LinesContaining(log, "PostResultsForwarder: set aside "), 0u);
  EXPECT_EQ(parent.Taken(), answered);
  EXPECT_TRUE(FilesIn(fixture.Collection()).empty());
  EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());
  EXPECT_FALSE(fixture.Failed());
  EXPECT_LE(fixture.clock.WaitUntilWaiting() - fixture.Now(), 3 * kSecond) << "no back-off";

  // Nothing else to post: it is posted again at each pass, refused again, said once; it stays.
  ExpectRefusedAgainAtEachPass(parent, "marked", path, log, [&] {
    fixture.clock.RunNext();
    fixture.Park();
  });
  EXPECT_EQ(LinesContaining(log,
                            "PostResultsForwarder: set aside 1 report of posters not known, "
                            "the first " +
                                aside->first.substr(8) + " as " + path +
                                ": the parent refused each alone (Unexpected HTTP response: "
                                "400 Bad Request) while it took others; they are posted "
                                "again every 60 s and at each start"),
            1u)
      << testing::PrintToString(log.Lines());

  EXPECT_TRUE(SetAsideReport(fixture.Debug(), 400));

  // The parent would take it now: the next pass brings it.
  parent.Take("marked");
  for (int cycle = 0; cycle < 21 && SetAsideReport(fixture.Debug(), 400); ++cycle) {
    fixture.clock.RunNext();
    fixture.Park();
  }
  answered["marked"] = 1;
  EXPECT_EQ(parent.Taken(), answered);
  EXPECT_FALSE(SetAsideReport(fixture.Debug(), 400));
  EXPECT_EQ(LinesContaining(log,
                            "PostResultsForwarder: the parent took 1 report of posters not "
                            "known set aside before, the first " +
                                path),
            1u);
  EXPECT_EQ(LinesContaining(log, "takes none"), 0u);
  EXPECT_FALSE(fixture.Failed());
}

// A report set aside, then a parent refusing every fresh post of the posters it took: the road is
// at fault, and the passes over what is set aside still go, every spacing. The parent taking the
// set-aside report at a pass ends the fault.
TEST(PostResultsForwarderTest, AtAFaultWhatIsSetAsideIsStillPostedAtEachPass) {
  PostedForwarderFixture fixture;
  fixture.settings.postTimeout = 10 * kSecond;  // the resend spacing 60 s, the interval 3 s
  ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
  parent.Refuse("marked");
  ASSERT_TRUE(fixture.PostFrom("10.1.0.1", "marked"));
  for (const char* from : {"10.1.0.1", "10.2.0.1", "10.3.0.1"}) {
    ASSERT_TRUE(fixture.PostFrom(from, std::string("taken of ") + from));
  }
  const auto setAside = [&] {
    return std::ranges::any_of(FilesIn(fixture.Debug()),
                               [](const auto& file) { return file.first.starts_with("http400-"); });
  };
  fixture.Start();
  fixture.Park();
  for (int cycle = 0; cycle < 6 && !setAside(); ++cycle) {
    ASSERT_TRUE(fixture.PostFrom("10.2.0.1", "late " + std::to_string(cycle)));
    fixture.clock.RunNext();
    fixture.Park();
  }
  ASSERT_TRUE(setAside()) << testing::PrintToString(FilesIn(fixture.Debug()));
  const int posted = parent.Posted("marked");

  // Every fresh report of the networks it took refused from now on; the set-aside one it takes.
  parent.Take("marked");
  int fresh = 0;
  const auto cycle = [&] {
    for (const char* from : {"10.2.0.1", "10.3.0.1"}) {
      const std::string report = "fresh " + std::to_string(fresh++);
      parent.Refuse(report);
      ASSERT_TRUE(fixture.PostFrom(from, report));
    }
    fixture.clock.RunNext();
    fixture.Park();
  };
  for (int i = 0; i < 4 && !fixture.Failed(); ++i) {
    cycle();
  }
  ASSERT_TRUE(fixture.Failed()) << "the road is at fault";
  EXPECT_EQ(parent.Posted("marked"), posted);
  const std::int64_t faultAt = fixture.Now();
  while (parent.Taken()["marked"] == 0 && fixture.Now() - faultAt < 5 * 60 * kSecond) {
    cycle();
  }
  EXPECT_EQ(parent.Taken()["marked"], 1) << "posted at the pass while the road is at fault";
  EXPECT_LE(fixture.Now() - faultAt, 90 * kSecond);
  EXPECT_FALSE(setAside());
}

// A network whose only take is of its set-aside report at a pass counts as taken since: the
// parent then refusing its next report, and another network's in the next cycle, taking nothing,
// is a road fault.
TEST(PostResultsForwarderTest, ASetAsideReportTakenAtAPassCountsAsATakeOfItsNetwork) {
  PostedForwarderFixture fixture;
  fixture.settings.postTimeout = 10 * kSecond;  // the resend spacing 60 s, the interval 3 s
  ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
  parent.Refuse("marked");
  ASSERT_TRUE(fixture.PostFrom("10.1.0.1", "marked"));
  int filler = 0;
  const auto cycle = [&] {
    ASSERT_TRUE(fixture.PostFrom("10.2.0.1", "filler " + std::to_string(filler++)));
    fixture.clock.RunNext();
    fixture.Park();
  };
  fixture.Start();
  fixture.Park();
  for (int i = 0; i < 6 && parent.Posted("marked") < 2; ++i) {
    cycle();
  }
  parent.Take("marked");
  for (int i = 0; i < 30 && parent.Taken()["marked"] == 0; ++i) {
    cycle();
  }
  ASSERT_EQ(parent.Taken()["marked"], 1) << "at a pass";
  ASSERT_FALSE(fixture.Failed());

  parent.RefuseAll(true);
  for (const char* from : {"10.1.0.1", "10.2.0.1"}) {
    ASSERT_TRUE(fixture.PostFrom(from, std::string("refused of ") + from));
    fixture.clock.RunNext();
    fixture.Park();
  }
  EXPECT_TRUE(fixture.Failed()) << "each network taken since, then refused, taking nothing";
}

// What is set aside is posted again at each pass, every spacing, whether or not the parent takes
// anything else, and what an earlier run set aside at the first cycle after the start, an older
// batch as it stands: refused again it stays (said once for the posters), taken it goes (said at
// each pass that took some). A refused report set aside in a cycle waits for the next pass.
TEST(PostResultsForwarderTest, WhatIsSetAsideIsPostedAgainAtEachPassWhateverElseIsTaken) {
  DiskForwarderFixture fixture;
  fixture.settings.postTimeout = 10 * kSecond;  // spacing 60 s, the interval 3 s
  LogRecorder log{kCriticalChannel};
  std::filesystem::create_directories(fixture.Debug());
  const auto batch = [](const std::string& report) {
    return std::string("##SN001\0\0\0\0\0", 12) + "PRFILE:" + BigEndian(0) +
           BigEndian(static_cast<std::uint32_t>(report.size())) + report;
  };
  WriteFile(FileLocation(fixture.Debug() + "/http404-01"), batch("older batch"));
  WriteFile(FileLocation(fixture.Debug() + "/http400-00000000000000a1"), "earlier report");
  WriteFile(FileLocation(fixture.Debug() + "/unreadable-0000000000000001"), "not a batch");
  ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
  parent.RefuseAll(true);
  const auto cycle = [&](const std::string& report) {
    fixture.StoreReport(report);
    fixture.clock.RunNext();
    fixture.Park();
  };
  fixture.StoreReport("first");
  fixture.Start();
  fixture.Park();
  EXPECT_EQ(parent.Posted("older batch"), 1) << "at the first cycle after the start";
  EXPECT_EQ(parent.Posted("earlier report"), 1);
  for (int i = 0; i < 25; ++i) {  // past the spacing: one more pass
    cycle("refused " + std::to_string(i));
  }
  EXPECT_EQ(parent.Posted("older batch"), 2);
  EXPECT_EQ(parent.Posted("earlier report"), 2);
  EXPECT_EQ(LinesContaining(log,
                            "PostResultsForwarder: the parent refused again 2 reports of "
                            "posters not known set aside before (Unexpected HTTP response: "
                            "400 Bad Request), the first "),
            1u)
      << testing::PrintToString(log.Lines());
  EXPECT_FALSE(fixture.Failed());

  parent.RefuseAll(false);
  parent.Refuse("stubborn");
  cycle("stubborn");
  for (int i = 0; i < 21 && parent.Taken()["older batch"] == 0; ++i) {
    cycle("next " + std::to_string(i));
  }
  std::map<std::string, int> taken = parent.Taken();
  EXPECT_EQ(taken["older batch"], 1);
  EXPECT_EQ(taken["earlier report"], 1);
  EXPECT_EQ(taken["first"], 1);
  for (const std::string& body : fixture.Bodies()) {
    if (body.find("older batch") != std::string::npos) {
      EXPECT_EQ(body, batch("older batch"));
    }
  }
  EXPECT_EQ(LinesContaining(log,
                            "PostResultsForwarder: the parent took 2 reports of posters not "
                            "known set aside before, the first "),
            1u);
  const std::optional<std::pair<std::string, std::string>> stubborn =
      SetAsideReport(fixture.Debug(), 400);
  ASSERT_TRUE(stubborn) << testing::PrintToString(FilesIn(fixture.Debug()));
  EXPECT_EQ(FilesIn(fixture.Debug()).size(), 2u);

  // Two spacings: posted again at each pass, refused, said once; it stays.
  const std::string path = fixture.Debug() + "/" + stubborn->first;
  int more = 0;
  ExpectRefusedAgainAtEachPass(parent, "stubborn", path, log,
                               [&] { cycle("more " + std::to_string(more++)); });
  EXPECT_TRUE(SetAsideReport(fixture.Debug(), 400));

  parent.Take("stubborn");
  for (int i = 0; i < 21 && SetAsideReport(fixture.Debug(), 400); ++i) {
    cycle("last " + std::to_string(i));
  }
  EXPECT_FALSE(SetAsideReport(fixture.Debug(), 400));
  taken = parent.Taken();
  EXPECT_EQ(taken["stubborn"], 1);
  for (const auto& [report, times] : taken) {
    EXPECT_EQ(times, 1) << report;
  }
  EXPECT_EQ(FilesIn(fixture.Debug()),
            (std::map<std::string, std::string>{{"unreadable-0000000000000001", "not a batch"}}));
  EXPECT_FALSE(fixture.Failed());
}

// Bytes a report may not compress below: what a parent's body limit then meets as it is.
std::string Incompressible(std::size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(bytes, '\0');
  for (char& c : text) {
    c = static_cast<char>(random());
  }
  return text;
}

// A parent whose body limit is 8,000 bytes (413 above it): the one container of all the reports
// is parted into halves, and halves of halves, down to what it takes; later batches and containers
// are made below the size it refused, less the envelope, so that none is parted before it goes;
// every report below the limit reaches it once, and the one report above it is set aside alone,
// with a line naming both limits. No road fault meanwhile.
TEST(PostResultsForwarderTest, AParentRefusingBodiesAboveNBytesGetsEveryReportBelowN) {
  DiskForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  ChoosyParent parent(fixture.parent, FakeReply::Answer(413, "Payload Too Large"));
  parent.RefuseAbove(8000);
  std::map<std::string, int> answered;
  unsigned seed = 1;
  const auto store = [&](std::size_t bytes) {
    const std::string report = Incompressible(bytes, seed++);
    fixture.StoreReport(report);
    if (bytes < 8000) {
      answered[report] = 1;
    }
  };
  for (int i = 0; i < 24; ++i) {
    store(1000);
  }
  store(9000);
  fixture.Start();
  fixture.Park();
  for (int cycle = 0; cycle < 4; ++cycle) {
    for (int i = 0; i < 12; ++i) {
      store(1000);
    }
    const std::size_t before = fixture.parent.Requests().size();
    fixture.clock.RunNext();
    fixture.Park();
    EXPECT_FALSE(fixture.Failed());
    if (cycle != 0) {
      // Built below what it refused with room for the envelope, none is parted before it goes:
      // twelve reports of a thousand bytes in two posts.
      EXPECT_EQ(fixture.parent.Requests().size() - before, 2u) << cycle;
    }
  }
  EXPECT_EQ(parent.Taken(), answered);
  EXPECT_TRUE(FilesIn(fixture.Collection()).empty());
  EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());
  ASSERT_TRUE(SetAsideReport(fixture.Debug(), 413));
  // Said at the pass that posts it again.
  fixture.CycleUntil([&] { return LinesContaining(log, "set aside ") != 0; }, 150);
  EXPECT_EQ(LinesContaining(log,
                            ": the parent refused each alone (Unexpected HTTP response: 413 "
                            "Payload Too Large): the first, of 90"),
            1u)
      << testing::PrintToString(log.Lines());
  EXPECT_EQ(LinesContaining(log, " bytes, is above the parent's body limit, which lies below the "),
            1u);
  EXPECT_EQ(LinesContaining(log,
                            " bytes it refused, while this relay takes reports of up to "
                            "3145728 bytes (BufferDirectoryMaxSize); they are posted again "),
            1u);
  EXPECT_EQ(LinesContaining(log, "raise the parent's _VYDRelay_HTTPServer_BodySizeLimit"), 1u);
  // Once it knows, the batches are below what it refused: the cycles after the first posted few
  // that it refused.
  std::size_t tooLarge = 0;
  for (const FakeRequest& request : fixture.parent.Requests()) {
    tooLarge += request.body.size() > 8000 ? 1 : 0;
  }
  EXPECT_LE(tooLarge, 12u);
  EXPECT_EQ(LinesContaining(log, "takes none"), 0u);
}

// A report refused alone that cannot be set aside, the debug directory at its bound (half the
// buffer's limits), stays in place, out of the batches, said once: the reports after it go. Once the parent would take it, the next pass posts it, and it goes.
TEST(PostResultsForwarderTest, AReportThatCannotBeSetAsideStaysInPlaceOutOfTheBatches) {
  struct Case {
    const char* name;
    std::function<void(DiskForwarderFixture&, bool)> block;
    std::string line;
  };
  const Case cases[] = {
      {"Bound",
       [](DiskForwarderFixture& f, bool on) { f.settings.bufferMaxSize = on ? 8 : 3145728; },
       "PostResultsForwarder: the debug directory holds 0 files and 0 bytes, and 7 bytes more "
       "would pass the bound of what is set aside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskForwarderFixture fixture;
    fixture.settings.postTimeout = 1 * kSecond;  // spacing 6 s
    LogRecorder log{kCriticalChannel};
    ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
    parent.Refuse("refused");
    c.block(fixture, true);
    fixture.StoreForwarded("refused");
    fixture.Start();
    fixture.Park();
    for (int i = 0; i < 4; ++i) {
      fixture.StoreForwarded("other " + std::to_string(i));
      fixture.clock.RunNext();
      fixture.Park();
    }
    EXPECT_EQ(ContentsIn(fixture.Forwarding()), std::vector<std::string>({"refused"}));
    EXPECT_EQ(parent.Taken().size(), 4u);
    EXPECT_EQ(LinesContaining(log, c.line), 1u) << testing::PrintToString(log.Lines());
    EXPECT_FALSE(fixture.Failed());
    c.block(fixture, false);
    parent.Take("refused");
    for (int i = 0; i < 4 && !FilesIn(fixture.Forwarding()).empty(); ++i) {
      fixture.StoreForwarded("after " + std::to_string(i));
      fixture.clock.RunNext();
      fixture.Park();
    }
    EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());
    EXPECT_EQ(parent.Taken()["refused"], 1);
  }
}

// A parent that refuses every second post, whatever it holds, never makes a road fault: the flag
// stays clear, the cycles keep the interval and no line says that it takes none; what it refused
// alone goes aside and reaches it at a later pass, and every report reaches it once.
TEST(PostResultsForwarderTest, AParentRefusingNowAndThenNeverMakesARoadFault) {
  const LogRecorder log{kCriticalChannel};
  DiskForwarderFixture fixture;
  fixture.settings.postTimeout = 1 * kSecond;  // spacing 6 s
  std::mutex lock;
  int requests = 0;
  bool alternating = true;
  std::map<std::string, int> taken;
  fixture.parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::lock_guard<std::mutex> hold(lock);
    if (alternating && ++requests % 2 == 0) {
      return FakeReply::Answer(400, "Bad Request");
    }
    for (const std::string& report : ReportsIn(ContainerContent(request.body))) {
      ++taken[report];
    }
    return Accepted();
  });
  std::map<std::string, int> answered;
  const auto store = [&] {
    const std::string report = "report " + std::to_string(answered.size());
    answered[report] = 1;
    fixture.StoreReport(report);
  };
  store();
  fixture.Start();
  fixture.Park();
  for (int cycle = 0; cycle < 20; ++cycle) {
    store();
    fixture.clock.RunNext();
    fixture.Park();
    EXPECT_FALSE(fixture.Failed()) << cycle;
    EXPECT_LE(fixture.clock.WaitUntilWaiting() - fixture.Now(), 3 * kSecond) << cycle;
  }
  {
    const std::lock_guard<std::mutex> hold(lock);
    alternating = false;
  }
  // While reports keep coming, the passes bring what was set aside.
  for (int cycle = 0; cycle < 10 && !(FilesIn(fixture.Forwarding()).empty() &&
                                      FilesIn(fixture.Collection()).empty() &&
                                      FilesIn(fixture.Debug()).empty());
       ++cycle) {
    store();
    fixture.clock.RunNext();
    fixture.Park();
  }
  EXPECT_TRUE(FilesIn(fixture.Debug()).empty());
  const std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(taken, answered);
  EXPECT_EQ(LinesContaining(log, "takes none"), 0u) << testing::PrintToString(log.Lines());
}

// Twenty reports that the parent refuses, posted at once among others, beside a report every
// cycle: no road fault (the flag stays clear, no line says that it takes none), each report of the
// trickle reaches the parent within two cycles, and the refused ones end aside, each alone.
TEST(PostResultsForwarderTest, ABurstOfRefusedReportsNeverStopsTheOthers) {
  DiskForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
  for (int i = 0; i < 20; ++i) {
    parent.Refuse("refused " + std::to_string(i));
    fixture.StoreReport("refused " + std::to_string(i));
    fixture.StoreReport("good " + std::to_string(i));
  }
  fixture.Start();
  fixture.Park();
  for (int cycle = 0; cycle < 12; ++cycle) {
    fixture.StoreReport("trickle " + std::to_string(cycle));
    fixture.clock.RunNext();
    fixture.Park();
    fixture.clock.RunNext();
    fixture.Park();
    EXPECT_EQ(parent.Taken()["trickle " + std::to_string(cycle)], 1) << cycle;
    EXPECT_FALSE(fixture.Failed()) << cycle;
  }
  const std::map<std::string, int> taken = parent.Taken();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(taken.count("good " + std::to_string(i)), 1u) << i;
    EXPECT_EQ(taken.count("refused " + std::to_string(i)), 0u) << i;
  }
  EXPECT_EQ(FilesIn(fixture.Debug()).size(), 20u);
  EXPECT_EQ(LinesContaining(log, "takes none"), 0u);
}

// One client whose reports the parent refuses, twenty at once, then two a cycle, then none while
// the parent still refuses them, beside another /24's report every third cycle: each report of the
// other reaches the parent within two cycles, the road is never at fault (no flag, no line saying
// that it takes none), the refused ones end aside, each alone, said in one line for their network
// however many bursts they came in.
TEST(PostResultsForwarderTest, AStreamOfOneNetworksRefusedReportsNeverStopsAnothers) {
  PostedForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
  int refused = 0;
  RunRefusedStreamTrial(
      fixture,
      {.log = log,
       .refusedNetwork = "10.1.0.0/24",
       .poison =
           [&] {
             const std::string report = "refused " + std::to_string(refused++);
             parent.Refuse(report);
             ASSERT_TRUE(fixture.PostFrom("10.1.0.7", report));
           },
       .start = [&] { fixture.Start(); },
       .clean = [&](const std::string& name) { ASSERT_TRUE(fixture.PostFrom("10.2.0.9", name)); },
       .taken = [&](const std::string& name) { return parent.Taken()[name]; },
       .aside = [&] { return FilesIn(fixture.Debug()).size(); }});
  for (int i = 0; i < refused; ++i) {
    EXPECT_EQ(parent.Taken().count("refused " + std::to_string(i)), 0u) << i;
  }
}

// Two and twenty /24s whose every report the parent refuses, beside an honest /24 (one of whose
// reports it refuses) and the relay's own machine: the road is never at fault, every honest report
// and every one of the relay's own reaches the parent within two cycles, and the relay's own
// machine is never refused.
TEST(PostResultsForwarderTest, NetworksWhoseEveryReportIsRefusedNeverStopAnHonestOne) {
  for (const int hostile : {2, 20}) {
    SCOPED_TRACE(hostile);
    PostedForwarderFixture fixture;
    ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
    parent.Refuse("honest refused");
    RunManyNetworksTrial(
        fixture,
        {.hostile = hostile,
         .poison =
             [&](int network, const std::string& name) {
               parent.Refuse(name);
               const std::string from = "10.100." + std::to_string(network) + ".7";
               ASSERT_TRUE(fixture.PostFrom(from.c_str(), name));
             },
         .honest =
             [&](const std::string& name) { ASSERT_TRUE(fixture.PostFrom("10.2.0.9", name)); },
         .own = [&](const std::string& name) { ASSERT_TRUE(fixture.PostFrom("127.0.0.1", name)); },
         .start = [&] { fixture.Start(); },
         .taken = [&](const std::string& name) { return parent.Taken()[name]; },
         .ownAdmitted = [&] { return fixture.Admits("127.0.0.1"); }});
  }
}

// What the forwarder holds for a refusal of one network's reports counts as that network's refused
// reports at intake's door, also while the parent takes nothing (its refusals forgotten for the
// road) and at a fault, until they go: its network is refused at half the buffer's bound while
// another's and the relay's own machine are let in. A refusal of the road charges nobody.
TEST(PostResultsForwarderTest, WhatIsHeldForARefusalIsChargedToItsNetworkAtTheDoor) {
  for (const int status : {400, 403}) {
    SCOPED_TRACE(status);
    PostedForwarderFixture fixture;
    fixture.settings.bufferMaxCount = 16;  // half: 8 files
    ChoosyParent parent(fixture.parent, FakeReply::Answer(status, "Refused"));
    parent.RefuseAll(true);
    fixture.Start();
    fixture.Park();
    int posted = 0;
    for (int cycle = 0; cycle < 12 && fixture.Admits("10.7.0.1"); ++cycle) {
      ASSERT_TRUE(fixture.PostFrom("10.7.0.1", "held " + std::to_string(posted++)));
      fixture.clock.RunNext();
      fixture.Park();
    }
    EXPECT_TRUE(FilesIn(fixture.Debug()).empty()) << "nothing set aside: nothing taken";
    EXPECT_EQ(fixture.Admits("10.7.0.1"), status != 400) << posted;
    EXPECT_TRUE(fixture.Admits("10.8.0.1"));
    EXPECT_TRUE(fixture.Admits("127.0.0.1"));
  }
}

// A parent that takes only bodies of at most 700 bytes and answers 400 to larger ones (a front
// end's body limit), beside ten networks posting three reports each a cycle and the relay's own
// machine one: the road stays up (what it refuses is parted, the part nearest to what it takes
// first, and every batch of two networks or more would be refused), every report reaches it, the
// relay's own machine's among them, and neither the flag nor a line says that it takes none.
TEST(PostResultsForwarderTest, AParentTakingOnlySmallBatchesTakesEveryReportTheRelaysOwnToo) {
  PostedForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
  parent.RefuseAbove(700);
  std::map<std::string, int> answered;
  unsigned seed = 1;
  const auto post = [&](const char* from, std::size_t bytes) {
    const std::string report = Incompressible(bytes, seed++);
    ASSERT_TRUE(fixture.PostFrom(from, report));
    answered[report] = 1;
  };
  const std::string own = IPAddress::Format(ThisMachine::Address()).Text().StdString();
  const auto cycleOfPosts = [&] {
    post(own.c_str(), 200);
    for (int network = 1; network <= 10; ++network) {
      const std::string from = "10." + std::to_string(network) + ".0.1";
      for (int i = 0; i < 3; ++i) {
        post(from.c_str(), 300);
      }
    }
  };
  cycleOfPosts();
  fixture.Start();
  fixture.Park();
  for (int cycle = 0; cycle < 10; ++cycle) {
    cycleOfPosts();
    fixture.clock.RunNext();
    fixture.Park();
    EXPECT_FALSE(fixture.Failed()) << cycle;
  }
  for (int cycle = 0; cycle < 10 && parent.Taken() != answered; ++cycle) {
    fixture.clock.RunNext();
    fixture.Park();
  }
  EXPECT_EQ(parent.Taken(), answered);
  EXPECT_TRUE(FilesIn(fixture.Debug()).empty());
  EXPECT_EQ(LinesContaining(log, "takes none"), 0u) << testing::PrintToString(log.Lines());
}

// A parent that takes one post every 10 s and asks for a slower pace at the others (429 or 503
// with "Retry-After: 10", or 408 without one): nothing is set aside or held against a client, the
// flag stays clear, every report reaches it once, the posts keep its pace (no two taken within
// its 10 s, few asked to slow down), and the line says it once.
TEST(PostResultsForwarderTest, AParentAskingForASlowerPaceGetsEveryReportAtItsPace) {
  struct Case {
    std::int32_t status;
    const char* reason;
    const char* retryAfter;
  };
  const Case cases[] = {{429, "Too Many Requests", "10"},
                        {503, "Service Unavailable", "10"},
                        {408, "Request Timeout", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    PostedForwarderFixture fixture;
    LogRecorder log{kCriticalChannel};
    std::mutex lock;
    std::optional<std::int64_t> lastTake;
    std::vector<std::int64_t> takes;
    int slowed = 0;
    std::map<std::string, int> taken;
    fixture.parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
      const std::lock_guard<std::mutex> hold(lock);
      const std::int64_t now = fixture.clock.MonotonicMicroseconds();
      if (lastTake && now - *lastTake < 10 * kSecond) {
        ++slowed;
        std::vector<std::string> headers;
        if (c.retryAfter != nullptr) {
          headers.push_back(std::string("Retry-After: ") + c.retryAfter);
        }
        return FakeReply::Answer(c.status, c.reason, "", headers);
      }
      lastTake = now;
      takes.push_back(now);
      for (const std::string& report : ReportsIn(ContainerContent(request.body))) {
        ++taken[report];
      }
      return Accepted();
    });
    std::map<std::string, int> answered;
    int posted = 0;
    const auto post = [&] {
      const std::string report = "report " + std::to_string(posted++);
      ASSERT_TRUE(fixture.PostFrom(posted % 2 == 0 ? "10.5.0.1" : "10.6.0.1", report));
      answered[report] = 1;
    };
    post();
    fixture.Start();
    fixture.Park();
    const std::int64_t start = fixture.Now();
    while (fixture.Now() - start < 150 * kSecond) {
      post();
      fixture.clock.RunNext();
      fixture.Park();
      EXPECT_FALSE(fixture.Failed());
    }
    for (int cycle = 0; cycle < 10 &&
                        [&] {
                          const std::lock_guard<std::mutex> hold(lock);
                          return taken != answered;
                        }();
         ++cycle) {
      fixture.clock.RunNext();
      fixture.Park();
    }
    const std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(taken, answered);
    EXPECT_TRUE(FilesIn(fixture.Debug()).empty());
    if (c.status == 429) {
      EXPECT_LE(slowed, 4) << "the pace kept: one asked to slow down as it began, and at most one "
                              "each time the relay tried a faster one";
    } else {
      // A busy parent's pace ends with its take: one asked to slow down for each take, two where
      // no Retry-After names the wait (the minimum delay, then doubled, passes the 10 s).
      EXPECT_LE(slowed, (c.retryAfter != nullptr ? 1 : 2) * static_cast<int>(takes.size()) + 1);
    }
    for (std::size_t i = 1; i < takes.size(); ++i) {
      EXPECT_GE(takes[i] - takes[i - 1], 10 * kSecond);
    }
    EXPECT_EQ(LinesContaining(log, "PostResultsForwarder: the parent asks this relay to slow down"),
              1u)
        << testing::PrintToString(log.Lines());
    EXPECT_EQ(LinesContaining(log, "refuses"), 0u);
  }
}

// A parent busy for a while (503 with "Retry-After: 10", or 408 without one) that then has room:
// its first take ends the pace and the rest of the backlog goes at once, full batch after full
// batch. A parent limiting the rate (429) keeps its pace after a take: a batch per 10 s.
TEST(PostResultsForwarderTest, ABusyParentsTakeEndsThePaceAndTheBacklogGoesAtOnce) {
  struct Case {
    std::int32_t status;
    const char* reason;
    const char* retryAfter;
    bool paceKept;
  };
  const Case cases[] = {{503, "Service Unavailable", "10", false},
                        {408, "Request Timeout", nullptr, false},
                        {429, "Too Many Requests", "10", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    DiskForwarderFixture fixture;
    fixture.settings.resultSizeLimit = 2 * 8;  // two of the files below per batch
    for (int i = 1; i <= 8; ++i) {
      fixture.StoreForwarded("report " + std::to_string(i));
    }
    std::mutex lock;
    std::vector<std::int64_t> takes;
    int busy = 0;
    fixture.parent.SetResponder([&](const FakeRequest&) -> std::optional<FakeReply> {
      const std::lock_guard<std::mutex> hold(lock);
      if (busy < 3) {
        ++busy;
        std::vector<std::string> headers;
        if (c.retryAfter != nullptr) {
          headers.push_back(std::string("Retry-After: ") + c.retryAfter);
        }
        return FakeReply::Answer(c.status, c.reason, "", headers);
      }
      takes.push_back(fixture.clock.MonotonicMicroseconds());
      return Accepted();
    });
    fixture.Start();
    ASSERT_TRUE(fixture.CycleUntil(
        [&] {
          const std::lock_guard<std::mutex> hold(lock);
          return takes.size() == 4;
        },
        40));
    EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());
    EXPECT_FALSE(fixture.Failed());
    const std::lock_guard<std::mutex> hold(lock);
    for (std::size_t i = 1; i < takes.size(); ++i) {
      if (c.paceKept) {
        EXPECT_GE(takes[i] - takes[i - 1], 10 * kSecond);
      } else {
        EXPECT_LE(takes[i] - takes[i - 1], kSecond) << "the backlog waits for nothing";
      }
    }
  }
}

// A branch relay whose clients are one /24: the parent refuses eight of their reports, which set
// aside hold the bound of what is set aside (nothing left out), and the /24 is refused at intake.
// Once the parent is mended, the /24 is let in within the spacing of the passes over what is set
// aside, with no other network posting and nothing else to post; and so after a restart, at its
// first cycle.
TEST(PostResultsForwarderTest, ANetworkRefusedAtTheDoorIsLetInOnceTheParentTakesItsReports) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "while it runs");
    std::optional<PostedForwarderFixture> fixture;
    fixture.emplace();
    fixture->settings.bufferMaxCount = 16;        // what is set aside: 8 files at most
    fixture->settings.postTimeout = 1 * kSecond;  // the passes every 6 s
    ChoosyParent parent(fixture->parent, FakeReply::Answer(400, "Bad Request"));
    fixture->Start();
    fixture->Park();
    // Eight refused reports among others: set aside, they hold the bound and nothing is left out.
    for (int i = 0; i < 8; ++i) {
      parent.Refuse("refused " + std::to_string(i));
      const std::string from = "10.7.0." + std::to_string(i + 1);
      ASSERT_TRUE(fixture->PostFrom(from.c_str(), "refused " + std::to_string(i)));
      ASSERT_TRUE(fixture->PostFrom("10.7.0.9", "taken " + std::to_string(i)));
      fixture->clock.RunNext();
      fixture->Park();
    }
    // A report taken after the last refusal (of another /24: the refused one, held, already
    // counts at the door, at the bound): the last refused one goes aside too.
    ASSERT_TRUE(fixture->PostFrom("10.9.0.9", "taken last"));
    for (int cycle = 0; cycle < 20 && FilesIn(fixture->Debug()).size() < 8u; ++cycle) {
      fixture->clock.RunNext();
      fixture->Park();
    }
    ASSERT_EQ(FilesIn(fixture->Debug()).size(), 8u);
    ASSERT_FALSE(fixture->Admits("10.7.0.1")) << "the /24 is refused at intake";
    EXPECT_FALSE(fixture->Admits("10.7.0.200"));
    EXPECT_TRUE(fixture->Admits("10.8.0.1")) << "another /24 is not";

    if (restart) {
      fixture->Stop();
      fixture->forwarder.reset();
      fixture->stop.Reset();
      // A new run: its usage knows nothing but the names of what is set aside.
      fixture->usage.emplace();
      ASSERT_FALSE(fixture->Admits("10.7.0.1")) << "still refused after the restart";
    }
    for (int i = 0; i < 8; ++i) {
      parent.Take("refused " + std::to_string(i));
    }
    if (restart) {
      fixture->Start();
      fixture->Park();
      EXPECT_TRUE(fixture->Admits("10.7.0.1")) << "let in at the first cycle after the start";
    } else {
      const std::int64_t mended = fixture->Now();
      // The pass comes with the first cycle a spacing after the last.
      const std::int64_t within =
          fixture->forwarder->ResendSpacing() + fixture->settings.resultTimeLimit;
      while (!fixture->Admits("10.7.0.1") && fixture->Now() - mended <= within) {
        fixture->clock.RunNext();
        fixture->Park();
      }
      EXPECT_TRUE(fixture->Admits("10.7.0.1"));
      EXPECT_LE(fixture->Now() - mended, within);
    }
    EXPECT_EQ(parent.Taken()["refused 0"], 1);
    EXPECT_TRUE(FilesIn(fixture->Debug()).empty());
  }
}

// Plain reports of two networks that the volume has no room to pack go in one post from memory:
// refused in every cycle while the parent takes nothing, the line names both networks.
TEST(PostResultsForwarderTest, APostOfSeveralNetworksRefusedNamesThemInTheLine) {
  PostedForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
  parent.RefuseAll(true);
  ASSERT_TRUE(fixture.PostFrom("10.1.0.1", "first"));
  ASSERT_TRUE(fixture.PostFrom("10.2.0.1", "second"));
  fixture.freeBytes = 0;
  fixture.Start();
  fixture.Park();
  for (int cycle = 0; cycle < 4 && LinesContaining(log, "refuses every batch of") == 0; ++cycle) {
    fixture.clock.RunNext();
    fixture.Park();
  }
  EXPECT_EQ(LinesContaining(log, "PostResultsForwarder: the parent refuses every batch of "
                                 "10.1.0.0/24, 10.2.0.0/24 and takes none"),
            1u);
}

// Refused while the parent takes nothing, a report is not held against it: nothing is set aside,
// and it reaches the parent once it takes batches again, with no wait of its own.
TEST(PostResultsForwarderTest, ARefusalWhileTheParentTakesNothingSetsNothingAside) {
  DiskForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
  parent.RefuseAll(true);
  fixture.StoreReport("lone");
  fixture.Start();
  fixture.Park();
  parent.RefuseAll(false);
  fixture.StoreReport("next");
  fixture.clock.RunNext();
  fixture.Park();
  EXPECT_EQ(parent.Taken(), (std::map<std::string, int>{{"lone", 1}, {"next", 1}}));
  EXPECT_TRUE(FilesIn(fixture.Debug()).empty());
  EXPECT_EQ(LinesContaining(log, "set aside"), 0u);
  EXPECT_FALSE(fixture.Failed());
}

// A container of several reports refused while the volume has no room to part it stays held, out
// of the batches, while the others go; once room is back it is parted, its good reports reach the
// parent, and the one it refuses goes aside alone.
TEST(PostResultsForwarderTest, AContainerThatCannotBePartedForWantOfRoomIsPartedOnceRoomReturns) {
  DiskForwarderFixture fixture;
  ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
  parent.Refuse("refused");
  const std::vector<std::string> inside{"c0", "c1", "refused", "c2", "c3"};
  fixture.StoreForwarded(ContainerOf(inside));
  fixture.freeBytes = 0;
  fixture.Start();
  fixture.Park();
  for (int cycle = 0; cycle < 4; ++cycle) {
    fixture.StoreForwarded("other " + std::to_string(cycle));
    fixture.clock.RunNext();
    fixture.Park();
    EXPECT_EQ(parent.Taken()["other " + std::to_string(cycle)], 1);
  }
  EXPECT_TRUE(FilesIn(fixture.Debug()).empty()) << "not set aside whole";
  EXPECT_EQ(parent.Taken().count("c0"), 0u);
  fixture.freeBytes = 1ull << 39;
  for (int cycle = 0; cycle < 4; ++cycle) {
    fixture.StoreForwarded("late " + std::to_string(cycle));
    fixture.clock.RunNext();
    fixture.Park();
  }
  const std::map<std::string, int> taken = parent.Taken();
  for (const char* report : {"c0", "c1", "c2", "c3"}) {
    EXPECT_EQ(taken.count(report), 1u) << report;
  }
  const std::optional<std::pair<std::string, std::string>> aside =
      SetAsideReport(fixture.Debug(), 400);
  ASSERT_TRUE(aside) << testing::PrintToString(FilesIn(fixture.Debug()));
  EXPECT_EQ(Sections(ContainerContent(aside->second)), std::vector<std::string>({"refused"}));
}

// A report set aside in a cycle is not posted again by that cycle's pass over what is set aside,
// even when the pass is due: one batch a file, the report refused alone in the first cycle, which
// takes the others and passes over the debug directory, set aside at its end, posted once.
TEST(PostResultsForwarderTest, AReportSetAsideInACycleWaitsForTheNextPass) {
  DiskForwarderFixture fixture;
  fixture.settings.resultSizeLimit = 1;  // one file a batch
  fixture.settings.postTimeout = 1;      // each pass due as soon as the parent takes
  LogRecorder log{kCriticalChannel};
  ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
  parent.Refuse("refused");
  fixture.StoreForwarded("refused");
  fixture.StoreForwarded("good");
  fixture.StoreForwarded("third");
  fixture.Start();
  fixture.Park();
  ASSERT_TRUE(SetAsideReport(fixture.Debug(), 400))
      << testing::PrintToString(FilesIn(fixture.Debug()));
  EXPECT_EQ(parent.Taken(), (std::map<std::string, int>{{"good", 1}, {"third", 1}}));
  EXPECT_EQ(parent.Posted("refused"), 1) << "refused alone while the parent took others";
  EXPECT_EQ(LinesContaining(log, "refused again"), 0u);
}

// Two files in a refused batch, one of which the parent refuses: they are parted, the good one
// reaches the parent and only the refused one goes aside.
TEST(PostResultsForwarderTest, ARefusedPairIsParted) {
  DiskForwarderFixture fixture;
  ChoosyParent parent(fixture.parent, FakeReply::Answer(400, "Bad Request"));
  parent.Refuse("refused");
  fixture.StoreForwarded("good");
  fixture.StoreForwarded("refused");
  fixture.Start();
  fixture.Park();
  for (int cycle = 0; cycle < 3 && FilesIn(fixture.Debug()).empty(); ++cycle) {
    fixture.StoreForwarded("next " + std::to_string(cycle));
    fixture.clock.RunNext();
    fixture.Park();
  }
  EXPECT_EQ(parent.Taken()["good"], 1);
  const std::map<std::string, std::string> aside = FilesIn(fixture.Debug());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside.begin()->second, "refused");
}

// The buffer's usage is told what becomes of each file, one call for each step once it is done,
// so that what an address posted counts as its own until the parent has it: a plain report packed
// into a container, the container once the parent took it, a report the parent refused alone while
// it took others set aside under its own name.
TEST(PostResultsForwarderTest, TheBufferIsToldWhatBecomesOfEachFile) {
  DiskForwarderFixture fixture;
  fixture.GiveUpSoon();
  fixture.settings.resultSizeLimit = 1;  // a batch for each file
  fixture.parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::vector<std::string> reports = ReportsIn(ContainerContent(request.body));
    if (std::find(reports.begin(), reports.end(), "refused") != reports.end()) {
      return FakeReply::Answer(400, "Bad Request");
    }
    return Accepted();
  });
  const std::string refused = fixture.StoreForwarded("refused").Text().StdString();
  const std::string plain = fixture.StoreReport("plain").Text().StdString();
  fixture.Start();
  fixture.Park();
  ASSERT_TRUE(fixture.CycleUntil(
      [&] { return FilesIn(fixture.Forwarding()).empty() && FilesIn(fixture.Collection()).empty(); },
      20));
  const std::vector<std::string> told = fixture.changes.Told();
  const auto packed = std::find_if(told.begin(), told.end(), [&](const std::string& line) {
    return line.starts_with(plain + " -> ");
  });
  ASSERT_NE(packed, told.end()) << testing::PrintToString(told);
  const std::string container = packed->substr((plain + " -> ").size());
  EXPECT_EQ(std::count(told.begin(), told.end(), container + " -> parent"), 1)
      << testing::PrintToString(told);
  const std::string name = std::filesystem::path(refused).filename().string();
  EXPECT_EQ(std::count(told.begin(), told.end(),
                       refused + " -> " + fixture.Debug() + "/http400-" + name),
            1)
      << testing::PrintToString(told);
  EXPECT_EQ(told.size(), 3u) << testing::PrintToString(told);
}

TEST(PostResultsForwarderTest, LocalFailuresNeverDeleteReports) {
  DiskForwarderFixture fixture;
  fixture.randomBits.Set(FixedRandomBits::kHighest);
  LogRecorder log{kCriticalChannel};
  fixture.settings.postTimeout = 1 * kSecond;
  fixture.StoreReport("plain");
  fixture.StoreForwarded("packed");
  std::filesystem::remove(fixture.Temporary());
  WriteFile(FileLocation(fixture.Temporary()), "not a directory");
  fixture.Start();
  fixture.Settle(0);
  for (int cycle = 0; cycle < 4; ++cycle) {  // past the give-up interval (6 s) from the second
    fixture.NextCycle(0);
  }
  EXPECT_GT(fixture.Now(), 20 * kSecond);
  // The plain file in the temporary directory's place lies in the collection directory too.
  EXPECT_EQ(ContentsIn(fixture.Collection()),
            std::vector<std::string>({"plain", "not a directory"}));
  EXPECT_EQ(ContentsIn(fixture.Forwarding()), std::vector<std::string>({"packed"}));
  EXPECT_TRUE(fixture.parent.Requests().empty());
  EXPECT_TRUE(FilesIn(fixture.Debug()).empty());
  EXPECT_TRUE(fixture.Failed());
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("Deleting cache"), std::string::npos) << line;
  }
}

// A parent URL that names this relay is no parent: the reports are kept for a parent to come, past
// the give-up interval too, the forwarder says nothing of it at any attempt (the requester's policy
// says it once for the setting's value, ParentLoopPolicyTest) and never sets the parent-failure
// flag, by which intake would refuse its loopback clients.
TEST(PostResultsForwarderTest, AParentThatIsThisRelayIsNotSaidAtEveryRetryAndKeepsTheReports) {
  DiskForwarderFixture fixture;
  fixture.randomBits.Set(FixedRandomBits::kHighest);
  fixture.settings.postTimeout = 1 * kSecond;  // past the give-up interval from the third cycle
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "PostResults",
                                       "ParentRelayURL", fixture.settings.url));
  StartOpenSSLForTest();
  ListeningEndpoints self;
  self.Set({{IPAddress(UText<UTF8>("127.0.0.1")),
             static_cast<std::uint16_t>(fixture.parent.Port())}});
  FixedRequesterPolicy policy;
  Event requesterStop;
  // The machine's clock for the requester's connection clean-up: the fake one steps the forwarder.
  RelayHTTPRequester towardsItself(policy, policy, requesterStop, Clock::System(), &self);
  fixture.requester.through = &towardsItself;
  const LogRecorder forwarder{kCriticalChannel};
  fixture.StoreReport("plain");
  fixture.Start();
  fixture.Settle(1);
  for (std::size_t cycle = 2; cycle <= 5; ++cycle) {
    fixture.NextCycle(cycle);
  }
  // Past the give-up interval too: no parent, no parent failing.
  EXPECT_THAT(forwarder.Lines(), IsEmpty());
  EXPECT_TRUE(fixture.parent.Requests().empty());
  EXPECT_EQ(FilesIn(fixture.Forwarding()).size(), 1u);
  EXPECT_FALSE(fixture.Failed());
}

TEST(PostResultsForwarderTest, AFailingContainerFlushOrFolderSyncDeletesNoPlainReport) {
  struct Case {
    unsigned passing;    // flushes that succeed before the one that fails
    std::size_t packed;  // containers left in the forwarding buffer directory
  };
  const Case cases[] = {
      {0, 0},  // the container's own flush
      {1, 0},  // the flush of the record of its reports
      {2, 0},  // the sync of the record's folder
      {3, 1},  // the sync of the folder it was committed into
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passing);
    DiskForwarderFixture fixture;
    fixture.StoreReport("one");
    fixture.StoreReport("two");
    const FailingFlushes failing(1, EIO, c.passing);
    fixture.Start();
    fixture.Settle(0);
    EXPECT_EQ(ContentsIn(fixture.Collection()), std::vector<std::string>({"one", "two"}));
    EXPECT_EQ(FilesIn(fixture.Forwarding()).size(), c.packed);
    EXPECT_TRUE(FilesIn(fixture.Temporary()).empty());
    EXPECT_TRUE(FilesIn(fixture.Forwarded()).empty());
    EXPECT_TRUE(fixture.parent.Requests().empty());
    EXPECT_TRUE(fixture.Failed());
  }
}

TEST(PostResultsForwarderTest, AnUnreadableReportIsMovedAsideAfterThreeCycles) {
  DiskForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  const FileLocation unreadable = fixture.StoreReport("unreadable");
  fixture.StoreReport("readable");
  const FailingReads failing(unreadable);
  fixture.Start();
  fixture.Settle(0);
  fixture.NextCycle(0);
  EXPECT_TRUE(unreadable.Exists());
  fixture.NextCycle(0);
  EXPECT_FALSE(unreadable.Exists());
  const std::string target =
      fixture.Debug() + "/unreadable-" + unreadable.NameText().Text().StdString();
  EXPECT_EQ(FilesIn(fixture.Debug()).at(std::filesystem::path(target).filename().string()),
            "unreadable");
  EXPECT_TRUE(log.WaitForLineContaining("PostResultsForwarder: moved unreadable report " +
                                        unreadable.Text().StdString() + " to " + target + ": "));
  EXPECT_TRUE(fixture.parent.Requests().empty());
  fixture.NextCycle(1);
  EXPECT_EQ(ReportsIn(ContainerContent(fixture.Bodies().at(0))),
            std::vector<std::string>({"readable"}));
  EXPECT_FALSE(fixture.Failed());
}

TEST(PostResultsForwarderTest, AReportThatVanishedBeforeItsSectionIsSkipped) {
  DiskForwarderFixture fixture;
  fixture.StoreForwarded("first");
  fixture.StoreForwarded("second");
  // The limit is read once per walk, after it began: the first read is during the walk of the
  // forwarding buffer directory, whose first entry is then already listed.
  std::string vanished;
  int reads = 0;
  fixture.settings.onResultSizeLimit = [&] {
    if (++reads == 1) {
      const std::filesystem::path first =
          std::filesystem::directory_iterator(fixture.Forwarding())->path();
      std::ifstream(first) >> vanished;
      std::filesystem::remove(first);
    }
  };
  fixture.Start();
  fixture.Settle(1);
  ASSERT_FALSE(vanished.empty());
  EXPECT_EQ(ReportsIn(ContainerContent(fixture.Bodies().at(0))),
            std::vector<std::string>({vanished == "first" ? "second" : "first"}));
  EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());
  EXPECT_FALSE(fixture.Failed());
}

TEST(PostResultsForwarderTest, CyclesFollowTheRetrySchedule) {
  for (const std::uint32_t bits : {FixedRandomBits::kLowest, FixedRandomBits::kHighest}) {
    DiskForwarderFixture fixture;
    fixture.randomBits.Set(bits);
    std::int64_t previous = fixture.Now();
    fixture.Start();
    for (int i = 0; i < 3; ++i) {
      const std::int64_t next = i == 0 ? fixture.Settle(0) : fixture.NextCycle(0);
      EXPECT_GE(next - previous, 2'812'500);
      EXPECT_LE(next - previous, 3'000'000);
      previous = next;
    }
    fixture.parent.SetDefaultReply(FakeReply::Answer(500, "Internal Server Error"));
    fixture.StoreForwarded("refused");
    std::int64_t next = fixture.NextCycle(1);
    EXPECT_GE(next - fixture.Now(), 6 * kSecond);
    EXPECT_LE(next - fixture.Now(), 9 * kSecond);
    // Past the give-up interval (an hour) too, the delay grows up to 5 minutes and never beyond,
    // spread below it by the jitter, so that a mended parent is tried within 5 minutes.
    for (std::size_t requests = 2; requests <= 30; ++requests) {
      next = fixture.NextCycle(requests);
      EXPECT_LE(next - fixture.Now(), ForwarderBackOff::kMostRetryDelay);
    }
    EXPECT_GT(next - fixture.Now(), 200 * kSecond);
    if (bits == FixedRandomBits::kHighest) {
      EXPECT_LT(next - fixture.Now(), ForwarderBackOff::kMostRetryDelay) << "spread below the cap";
    }
  }
  // The cap holds whatever the give-up interval; never below the minimum delay.
  EXPECT_EQ(ForwarderBackOffOf(3 * kSecond, 20000 * kSecond).maximumDelay, 300 * kSecond);
  EXPECT_EQ(ForwarderBackOffOf(200 * kSecond, 20000 * kSecond).maximumDelay, 300 * kSecond);
  EXPECT_EQ(ForwarderBackOffOf(3 * kSecond, 10 * kSecond).maximumDelay, 60 * kSecond);
  struct Case {
    std::int64_t resultTimeLimit;
    std::int64_t postTimeout;
    std::int64_t minimumDelay;
    std::int64_t giveUp;
  };
  for (const Case& c : {Case{200 * kSecond, 20000 * kSecond, 300 * kSecond, 86400 * kSecond},
                        Case{3 * kSecond, 600 * kSecond, 6 * kSecond, 3600 * kSecond}}) {
    DiskForwarderFixture fixture;
    fixture.settings.resultTimeLimit = c.resultTimeLimit;
    fixture.settings.postTimeout = c.postTimeout;
    const PostResultsForwarder forwarder(
        fixture.locations, fixture.held, fixture.settings, fixture.requester, fixture.stop,
        fixture.parentFailed, fixture.bodyLimit, ForwarderBackOffOf(fixture.settings),
        fixture.Pace(), fixture.setAside, fixture.room, fixture.changes);
    EXPECT_EQ(forwarder.MinimumDelay(), c.minimumDelay);
    EXPECT_EQ(forwarder.GiveUpInterval(), c.giveUp);
  }
}

// A backlog goes at the parent's pace: after a batch cut at the size limit that the parent took,
// the next is posted at once; the wait of ResultTimeLimit comes only after a batch that took all
// there was, and a failure backs off as ever.
TEST(PostResultsForwarderTest, ABacklogIsPostedWithoutWaitingBetweenFullBatches) {
  DiskForwarderFixture fixture;
  fixture.settings.resultSizeLimit = 2 * 8;  // two of the files below per batch
  for (int i = 1; i <= 5; ++i) {
    fixture.StoreForwarded("report " + std::to_string(i));
  }
  const std::int64_t start = fixture.Now();
  fixture.Start();
  const std::int64_t next = fixture.Settle(3);
  EXPECT_EQ(fixture.Now() - start, 3'000) << "only the three transfers took time";
  EXPECT_GE(next - fixture.Now(), 2'812'500);
  EXPECT_LE(next - fixture.Now(), 3'000'000);
  std::vector<std::size_t> sizes;  // the directory's order is the file system's
  std::vector<std::string> all;
  for (const std::string& body : fixture.Bodies()) {
    const std::vector<std::string> batch = Sections(ContainerContent(body));
    sizes.push_back(batch.size());
    all.insert(all.end(), batch.begin(), batch.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(all, (std::vector<std::string>{"report 1", "report 2", "report 3", "report 4",
                                           "report 5"}));
  EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());

  // Five more; the parent fails the second batch.
  for (int i = 6; i <= 10; ++i) {
    fixture.StoreForwarded("report " + std::to_string(i));
  }
  fixture.parent.Enqueue(Accepted());
  fixture.parent.Enqueue(FakeReply::Answer(500, "Internal Server Error"));
  const std::int64_t backOff = fixture.NextCycle(5);
  EXPECT_GE(backOff - fixture.Now(), 6 * kSecond);
  EXPECT_EQ(FilesIn(fixture.Forwarding()).size(), 3u);
  EXPECT_TRUE(fixture.Failed());
}

// Intake wakes the forwarder when the buffer fills: what waits goes kWokenCycleSpacing after the
// last cycle began instead of after ResultTimeLimit, however often it is woken; a back-off after a
// failed post is cut to no more than kWokenRetry, never below it.
TEST(PostResultsForwarderTest, AWakeSendsWithoutTheIntervalAndCutsABackOffToAMinute) {
  DiskForwarderFixture fixture;
  const std::int64_t start = fixture.Now();
  fixture.Start();
  const std::int64_t interval = fixture.Settle(0);
  ASSERT_GE(interval - start, 2'812'500);
  fixture.StoreForwarded("woken");
  fixture.forwarder->Wake();
  fixture.forwarder->Wake();
  // The thread leaves its wait for the interval for the shorter one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::int64_t woken = interval;
  while (woken == interval && std::chrono::steady_clock::now() < until) {
    woken = fixture.clock.WaitUntilWaiting();
  }
  EXPECT_EQ(woken, start + PostResultsForwarder::kWokenCycleSpacing);
  fixture.NextCycle(1);
  EXPECT_EQ(fixture.Now(), start + PostResultsForwarder::kWokenCycleSpacing + 1'000);
  ASSERT_EQ(fixture.Bodies().size(), 1u);
  EXPECT_EQ(ReportsIn(ContainerContent(fixture.Bodies().at(0))),
            std::vector<std::string>({"woken"}));

  fixture.parent.SetDefaultReply(FakeReply::Answer(500, "Internal Server Error"));
  fixture.StoreForwarded("refused");
  fixture.forwarder->Wake();
  const std::int64_t backOff = fixture.NextCycle(2);
  ASSERT_TRUE(fixture.Failed());
  ASSERT_GE(backOff - fixture.Now(), 6 * kSecond);
  const std::int64_t failedAt = fixture.Now();
  fixture.forwarder->Wake();
  fixture.NextCycle(3);
  EXPECT_GE(fixture.Now() - failedAt, 6 * kSecond);

  // A back-off grown past a minute is cut to a minute from the start of its cycle: while intake
  // refuses reports for a full buffer, the parent is tried at least once a minute.
  std::int64_t next = 0;
  for (std::size_t requests = 4; requests < 40; ++requests) {
    next = fixture.NextCycle(requests);
    if (next - fixture.Now() > 60 * kSecond) {
      break;
    }
  }
  ASSERT_GT(next - fixture.Now(), 60 * kSecond);
  const std::int64_t cycleStart = fixture.Now() - 1'000;  // before its transfer's millisecond
  fixture.forwarder->Wake();
  std::int64_t retry = next;
  while (retry == next && std::chrono::steady_clock::now() < until + std::chrono::minutes(1)) {
    retry = fixture.clock.WaitUntilWaiting();
  }
  EXPECT_EQ(retry, cycleStart + PostResultsForwarder::kWokenRetry);
}

TEST(PostResultsForwarderTest, AStopDuringCollectionEndsTheCycleAndTheThread) {
  DiskForwarderFixture fixture;
  for (int i = 0; i < 2000; ++i) {
    fixture.StoreReport("report " + std::to_string(i));
  }
  fixture.settings.onResultSizeLimit = [&] { fixture.stop.Set(); };  // during the first walk
  fixture.Start();
  const NativeThreadHandle handle = fixture.thread.Release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool ended = false;
  while (!(ended = TryJoinThread(handle)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(FilesIn(fixture.Collection()).size(), 2000u);
  EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());
  EXPECT_TRUE(FilesIn(fixture.Temporary()).empty());
  EXPECT_TRUE(fixture.parent.Requests().empty());
}

// A start finishes what a killed run recorded before anything is forwarded: the reports of a
// container that was committed go (its remaining one), those of a container never committed stay
// to be packed again, the files of batches the parent took go, those of a batch still being
// posted stay to be posted again; a name that is not an entry of the directory deletes nothing.
// Then every report reaches the parent once.
TEST(PostResultsForwarderTest, AStartFinishesWhatAKilledRunRecorded) {
  DiskForwarderFixture fixture;
  const std::string packed = fixture.StoreReport("packed").NameText().Text().StdString();
  const std::string unpacked = fixture.StoreReport("unpacked").NameText().Text().StdString();
  const std::string sent = fixture.StoreReport("sent in memory").NameText().Text().StdString();
  const std::string container =
      fixture.StoreForwarded("container of packed").NameText().Text().StdString();
  const std::string taken = fixture.StoreForwarded("taken").NameText().Text().StdString();
  fixture.StoreForwarded("waiting");
  const std::string posting =
      fixture.StoreForwarded("posted when stopped").NameText().Text().StdString();
  WriteFile(FileLocation(fixture.Collection() + "/../outside"), "outside");
  fixture.Record("packed-" + container, {packed, "already gone"});
  fixture.Record("packed-00000000000000ff", {unpacked});  // the container never committed
  fixture.Record("taken-batch", {taken, "", "..", "../outside"});
  fixture.Record("taken-reports", {sent});
  fixture.Record("sending-batch", {posting});
  fixture.Start();
  fixture.Settle(2);
  EXPECT_TRUE(FilesIn(fixture.Forwarded()).empty());
  EXPECT_EQ(ReadFile(fixture.Collection() + "/../outside"), "outside");
  std::vector<std::string> reports;
  for (const std::string& body : fixture.Bodies()) {
    for (const std::string& report : ReportsIn(ContainerContent(body))) {
      reports.push_back(report);
    }
  }
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"container of packed", "posted when stopped",
                                               "unpacked", "waiting"}));
  EXPECT_TRUE(FilesIn(fixture.Collection()).empty());
  EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());
}

// A container being repacked into halves when the relay was killed: while it is still there, the
// start deletes the containers it was being repacked into and keeps it whole; once it is gone, they
// hold all it held and stay. Each report then reaches the parent once.
TEST(PostResultsForwarderTest, AStartFinishesARepackingAKilledRunLeft) {
  DiskForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  const auto name = [](const FileLocation& file) { return file.NameText().Text().StdString(); };
  const std::string whole = name(fixture.StoreForwarded("whole"));
  const std::string firstHalf = name(fixture.StoreForwarded("first half of whole"));
  const std::string secondHalf = name(fixture.StoreForwarded("second half of whole"));
  fixture.Record("repacked-" + whole, {firstHalf, secondHalf});
  const std::string kept = name(fixture.StoreForwarded("first half of a deleted one"));
  fixture.Record("repacked-00000000000000ff", {kept});
  fixture.Start();
  fixture.Settle(1);
  EXPECT_TRUE(FilesIn(fixture.Forwarded()).empty());
  EXPECT_EQ(ReportsIn(ContainerContent(fixture.Bodies().at(0))),
            (std::vector<std::string>{"first half of a deleted one", "whole"}));
  // Halves never posted are said as such, not as what a stopped run forwarded.
  EXPECT_EQ(LinesContaining(log, "PostResultsForwarder: deleted 2 halves of " + whole +
                                     " that a stopped run was parting"),
            1u)
      << testing::PrintToString(log.Lines());
  EXPECT_EQ(LinesContaining(log, "had forwarded"), 0u);
  EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());
}

// Each container's reports are recorded before it is committed, and the files of each batch
// before it is posted, marked taken before they go: a record whose removal fails stays behind
// naming them, and the next start removes it without touching anything else.
TEST(PostResultsForwarderTest, ARecordNamesTheFilesThatWentOn) {
  for (const bool packing : {true, false}) {
    SCOPED_TRACE(packing ? "packed" : "taken");
    DiskForwarderFixture fixture;
    std::vector<std::string> names;
    for (const char* content : {"one", "two"}) {
      const FileLocation file =
          packing ? fixture.StoreReport(content) : fixture.StoreForwarded(content);
      names.push_back(file.NameText().Text().StdString());
    }
    // The container takes the first name of the empty forwarding buffer directory.
    const std::string record =
        fixture.Forwarded() + (packing ? "/packed-0000000000000001" : "/taken-batch");
    {
      const FailingDeletions failing{FileLocation(record)};
      fixture.Start();
      fixture.Settle(1);
    }
    EXPECT_TRUE(FilesIn(fixture.Collection()).empty());
    EXPECT_TRUE(FilesIn(fixture.Forwarding()).empty());
    std::vector<std::string> recorded;
    const std::string content = ReadFile(record);
    for (std::size_t at = 0; at < content.size(); at = content.find('\0', at) + 1) {
      recorded.push_back(content.substr(at, content.find('\0', at) - at));
    }
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, names);
    EXPECT_EQ(content.back(), '\0');
    fixture.Stop();
    fixture.StoreReport("next");
    fixture.Start();  // stopped: it only finishes what was recorded
    EXPECT_TRUE(FilesIn(fixture.Forwarded()).empty());
    EXPECT_EQ(ContentsIn(fixture.Collection()), std::vector<std::string>({"next"}));
  }
}

// The reports of a request under way stay out of every batch until it ends, so that a body
// refused part-way takes back all it stored and its sender's retry is the one copy the parent
// gets; a report of nobody's request goes at once.
TEST(PostResultsForwarderTest, ReportsOfARequestUnderWayWaitUntilItEnds) {
  DiskForwarderFixture fixture;
  ReportGroupCommitter committer;
  const auto storeBody = [&](PostResultsCollectionDirectoryWriter& writer) {
    for (const auto& [report, forwardAsIs] : {std::pair("plain", false), {"as is", true}}) {
      const std::string content = report;
      ConstDataReader reader(content);
      TransferData(reader, writer.OpenReport(fixture.locations, forwardAsIs));
    }
  };
  std::vector<std::string> sent;
  const auto sentNow = [&] {
    sent.clear();
    for (const std::string& body : fixture.Bodies()) {
      for (const std::string& report : ReportsIn(body.substr(12))) {
        sent.push_back(report);
      }
    }
    std::sort(sent.begin(), sent.end());
    return sent;
  };
  fixture.StoreReport("other");
  WriteRoom::Uncounted room;
  std::optional<PostResultsCollectionDirectoryWriter> refused(std::in_place, committer, room,
                                                              nullptr, &fixture.held);
  storeBody(*refused);
  fixture.Start();
  fixture.Settle(1);
  EXPECT_EQ(sentNow(), std::vector<std::string>{"other"});
  EXPECT_EQ(FilesIn(fixture.Collection()).size(), 1u);
  EXPECT_EQ(FilesIn(fixture.Forwarding()).size(), 1u);
  // Refused part-way: the request takes back what it stored, then ends.
  refused->WithdrawPublished();
  refused.reset();
  {
    PostResultsCollectionDirectoryWriter retry(committer, room, nullptr, &fixture.held);
    storeBody(retry);
  }
  fixture.NextCycle(3);  // the retry's container goes first, its plain report packed after
  EXPECT_EQ(sentNow(), (std::vector<std::string>{"as is", "other", "plain"}));
  EXPECT_THAT(FilesIn(fixture.Collection()), IsEmpty());
  EXPECT_THAT(FilesIn(fixture.Forwarding()), IsEmpty());
}

}  // namespace
