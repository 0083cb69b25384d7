#include <fcntl.h>
#include <sys/stat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Relay/GatherService/Masthead/MastheadRegistry.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLockToken.h"
#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/GatherService/SiteGather/ProcessSiteGather.h"
#include "Relay/GatherService/SiteGather/SiteGatherThread.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFiles.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Time/ParseTime.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/HTTP/ScriptedRequester.h"
#include "tests/fakes/PKI/TestCRLBuilder.h"
#include "tests/fakes/Relay/CountedVolume.h"
#include "tests/fakes/Relay/GatherStateFixture.h"
#include "tests/fakes/Relay/SignedMastheadForTest.h"
#include "tests/fakes/Relay/SignedSiteListSupport.h"
#include "tests/fakes/SiteParent/FakeSiteParent.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const FakeSiteFiles kFiles47 = {{"a.txt", "alpha 47"}, {"b.txt", "bravo 47"}, {"c.txt", "charlie"}};
const FakeSiteFiles kFiles46 = {{"a.txt", "alpha 46"}, {"b.txt", "bravo 46"}, {"c.txt", "charlie"}};

FakeSiteVersion Site(std::uint32_t version, const FakeSiteFiles& files,
                     const std::string& diffList = "") {
  FakeSiteVersion site;
  site.version = version;
  site.files = files;
  site.diffList = diffList;
  return site;
}

FakeReply EndlessAnswer(bool chunked) { return FakeSiteParent::EndlessAnswer(chunked); }

// A full site whose body never ends and never gives its extraction a byte to unpack: a container
// whose zlib stream is empty stored blocks without end, chunked or until the connection closes.
FakeReply EndlessArchive(bool chunked) {
  const std::string start = std::string("##SC001\0\0\0\0\0", 12) + "\x78\x01";
  std::string blocks;
  for (int i = 0; i < 4096; ++i) {
    blocks += std::string("\x00\x00\x00\xff\xff", 5);
  }
  const auto chunk = [](const std::string& bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
  };
  FakeReply reply = FakeSiteParent::EndlessAnswer(chunked);
  reply.bytes += chunked ? chunk(start) : start;
  reply.endless = chunked ? chunk(blocks) : blocks;
  return reply;
}

template <std::size_t N>
void SetBounded(BoundedText<N>& field, const std::string& text) {
  field.length = static_cast<std::uint32_t>(text.copy(field.bytes, N));
}

// Gathers of the external site "http://h/x/ext" from a FakeSiteParent whose lists are signed by
// the test PKI's site, read under that site's masthead, on the gather state fixture's clock.
struct GatherSiteTest : GatherStateFixture {
  // The mastheads that the gathers' lookups read.
  MastheadRegistry mastheads{revocations};
  std::unique_ptr<TrustAnchorsForTest> anchors;
  FakeSiteParent parent{
      [](const std::string& document) { return SignedForTest(document, TestPKI::Instance().Site()); }};
  HTTPRequester requester;
  FakeSiteMastheadLookup siteMastheads{revocations};
  // The volume's free space as the gathers read it: the real one unless a test says otherwise.
  VolumeSpaceRead volume = &ReadVolumeSpace;
  VolumeRoom room{[this](const FileLocation& location) { return volume(location); }};
  Event stop;
  std::string url = "http://h/x/ext";
  std::uint32_t siteID = 0;
  GatherRequest request;

  void SetUp() override {
    GatherStateFixture::SetUp();
    anchors = std::make_unique<TrustAnchorsForTest>(scratch);
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Comm", "ParentRelayURL",
                                         UText<UTF8>(parent.GatherURL())));
    // The site gets its ID and record, with nothing pending.
    Queue(ExpectedSiteVersion::Integral(1));
    state->GatheredSameVersion(siteID, ExpectedSiteVersion::Integral(1), "known");
    ClearLog();
  }
  void TearDown() override { clock.OnWait({}); }

  // Queues a gather of the site and takes it as the gather thread would.
  void Queue(const ExpectedSiteVersion& expected, bool repair = false) {
    state->QueueSiteGatherRequest(UText<UTF8>(url), expected, 0, false);
    siteID = map->GetSiteID(UText<UTF8>(url));
    std::unique_ptr<GatherRequest> taken = state->TakeNextGatherRequest();
    ASSERT_NE(taken, nullptr);
    request = *taken;
    request.CorruptionRefresh = repair;
  }
  std::unique_ptr<ProcessSiteGather> Gather(
      ProcessSiteGather::FileCheckObserver* fileChecks = nullptr) {
    return std::make_unique<ProcessSiteGather>(request, options, stop, *state, requester,
                                               siteMastheads, room, fileChecks, textBound);
  }
  // The bound of the gathers' text answers.
  std::uint64_t textBound = ProcessSiteGather::kTextAnswerBytes;
  // A whole run with its outcome, as the gather thread makes it; answers the outcome's message.
  std::string Run() {
    ClearLog();
    RunSiteGather(*Gather(), request, *state);
    return Outcome();
  }
  // The last outcome logged for the site since the last ClearLog ("{id}: {message}"), without the
  // site ID.
  std::string Outcome() {
    const std::string prefix = std::to_string(siteID) + ": ";
    std::string last;
    for (const std::string& line : Lines(prefix)) {
      if (line.starts_with(prefix) && line.find("GatherFinishedEarly.") == std::string::npos) {
        last = line.substr(prefix.size());
      }
    }
    return last;
  }
  std::string Folder(std::uint32_t version) {
    return SiteFolder("enterprisemirror_" + std::to_string(siteID) + "_" + std::to_string(version));
  }
  // A committed folder of the version holding the files; the queue is left empty.
  void CommitFolder(std::uint32_t version, const FakeSiteFiles& files) {
    Commit(url, version);
    while (state->TakeNextGatherRequest() != nullptr) {
    }
    for (const auto& [name, bytes] : files) {
      WriteFile(Folder(version) + "/" + name, bytes);
    }
  }
  SiteStatus Status() { return *state->SiteStatusForTest(siteID); }
  std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // The files of an archive as (name, bytes), by name.
  std::map<std::string, std::string> Entries(const std::string& archive) {
    const std::string into = scratch.Path("entries" + std::to_string(++extractions));
    fs::create_directories(into);
    WriteRoom::Uncounted uncounted;
    ExtractArchive(FileLocation(UText<UTF8>(archive)), FileLocation(UText<UTF8>(into)), 0,
                   uncounted);
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(into)) {
      entries[entry.path().filename().string()] = ReadFile(entry.path().string());
    }
    return entries;
  }
  std::size_t Count(const std::vector<std::string>& paths, const std::string& path) {
    return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
  }
  // The folder of version 47 holds the files of kFiles47, the lists as the parent signed and sent
  // them, the full-site archive given and the all-differences archive, and nothing else.
  void ExpectVersion47(const std::string& fullSite) {
    EXPECT_THAT(Names(Folder(47)), UnorderedElementsAre("a.txt", "b.txt", "c.txt", "__sdirlistc",
                                                        "__sdirlist", "__fullsite", "__alldiffs"));
    for (const auto& [name, bytes] : kFiles47) {
      EXPECT_EQ(ReadFile(Folder(47) + "/" + name), bytes) << name;
    }
    EXPECT_EQ(ReadFile(Folder(47) + "/__sdirlistc"), parent.LastDirectory());
    EXPECT_EQ(ReadFile(Folder(47) + "/__sdirlist"), parent.LastSignedList());
    EXPECT_EQ(ReadFile(Folder(47) + "/__fullsite"), fullSite);
  }
  // No work folder, archive, unpacked copy or transfer of the relay's "tmp" is left once a gather
  // ended.
  void ExpectNoScratch() {
    EXPECT_THAT(Names(options.GetGatherWorkFolder().Text().StdString()), IsEmpty());
    const std::string unpack = options.GetUnpackDirectoryPath().Text().StdString();
    if (fs::exists(unpack)) {
      EXPECT_THAT(Names(unpack), IsEmpty());
    }
    for (const auto& entry : fs::directory_iterator(TemporaryDirectory().Text().StdString())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("tarvok")) << entry.path();
    }
  }
  // Every answer of the gathers bounded, each kind at its own bound so that an answer read up to
  // the other's shows: the text answers at 1 MiB and, through ExtractLimitMB, the archives at
  // 2 MiB.
  static constexpr const char* kTextBoundText = "the answer passed its bound of 1048576 bytes";
  static constexpr const char* kArchiveBoundText = "the answer passed its bound of 2097152 bytes";
  void BoundEveryAnswer() {
    textBound = 1024 * 1024;
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "GatherService",
                                         "ExtractLimitMB", "2"));
  }
  int extractions = 0;
};

TEST_F(GatherSiteTest, FullSiteRoadFillsCommitsAndLeavesNoScratch) {
  Queue(ExpectedSiteVersion::Integral(47));
  const FakeSiteVersion site = Site(47, kFiles47, "");
  parent.ServeSite(site);
  Run();

  EXPECT_EQ(Status().CommittedVersion, 47u);
  EXPECT_EQ(Outcome(), "Gather successful.");
  EXPECT_EQ(Status().CommittedLocation.Text().StdString(), Folder(47));
  // An archive of nothing but the listed files is kept as it came.
  ExpectVersion47(parent.Archive(kFiles47));
  EXPECT_THAT(Entries(Folder(47) + "/__alldiffs"), IsEmpty());
  EXPECT_THAT(parent.RequestedPaths(),
              ElementsAre("/p/gather", "/site/__alldiffs", "/site/__fullsite"));
  ExpectNoScratch();
}

// The site request ends by the deadline of its size: a minute, and at the least rate the reply the
// relay holds from the site's last gather, or the default answer limit when it holds none. A parent
// that trickles its reply above the least rate ends the gather there, not when the text bound is
// reached, days later.
TEST_F(GatherSiteTest, ATrickledDirectoryReplyEndsTheGatherByTheDeadlineOfItsSize) {
  const struct {
    const char* name;
    std::size_t held;
    std::int64_t deadlineMilliseconds;
  } cases[] = {
      {"FirstGather", 0, 60'000 + 1'024'000},
      {"AfterAGather", 5120, 60'000 + 5'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.held != 0) {
      CommitFolder(47, {{"__sdirlistc", std::string(c.held, 'l')}});
    }
    Queue(ExpectedSiteVersion::Integral(48));
    // 2 KiB a second, twice the least rate, for twenty minutes.
    ScriptedRequester trickle(clock);
    trickle.answer.assign(1200, {kMicrosecondsPerSecond, std::string(2048, 't')});
    ProcessSiteGather gather(request, options, stop, *state, trickle, siteMastheads, room, nullptr,
                             textBound);
    ClearLog();
    RunSiteGather(gather, request, *state);
    EXPECT_THAT(Outcome(), HasSubstr("HTTP Error 28: Timeout was reached: the exchange passed its "
                                     "deadline of " +
                                     std::to_string(c.deadlineMilliseconds) + " ms"));
  }
}

// A parent's full site whose listed file grew past its listed size: only the listed bytes,
// checked, enter the version, and the archive kept is built from them, not the parent's. One whose
// listed file is wrong leaves nothing of its version anywhere.
TEST_F(GatherSiteTest, OnlyListedCheckedFilesOfAFullSiteEnterTheVersion) {
  Queue(ExpectedSiteVersion::Integral(47));
  parent.ServeSite(Site(47, kFiles47, ""));
  const std::string grown = parent.Archive({{"a.txt", "alpha 47"},
                                            {"b.txt", "bravo 47" + std::string(100000, 'x')},
                                            {"c.txt", "charlie"}});
  parent.Serve("/site/__fullsite", grown);
  EXPECT_EQ(Run(), "Gather successful.");
  EXPECT_THAT(Names(Folder(47)), UnorderedElementsAre("a.txt", "b.txt", "c.txt", "__sdirlistc",
                                                      "__sdirlist", "__fullsite", "__alldiffs"));
  for (const auto& [name, bytes] : kFiles47) {
    EXPECT_EQ(ReadFile(Folder(47) + "/" + name), bytes) << name;
  }
  EXPECT_EQ(Entries(Folder(47) + "/__fullsite"),
            (std::map<std::string, std::string>(kFiles47.begin(), kFiles47.end())));
  EXPECT_NE(ReadFile(Folder(47) + "/__fullsite"), grown);
  ExpectNoScratch();

  Queue(ExpectedSiteVersion::Integral(48));
  request.LocalVersion = 47;
  parent.ServeSite(Site(48, kFiles47, ""));
  parent.Serve(
      "/site/__fullsite",
      parent.Archive({{"a.txt", "alpha 47"}, {"b.txt", "bravo 4?"}, {"c.txt", "charlie"}}));
  EXPECT_EQ(Run(), "Unable to get site content (failed to pass sha1 hash value checks).");
  EXPECT_FALSE(fs::exists(Folder(48)));
  EXPECT_EQ(Status().CommittedVersion, 47u);
  ExpectNoScratch();
}

// A full site that holds more than the listed files is refused as it arrives: more entries than
// the list names (they never become files), or any byte after its end marker.
TEST_F(GatherSiteTest, AFullSiteHoldingMoreThanTheListIsRefused) {
  FakeSiteFiles planted = kFiles47;
  planted.insert(
      planted.end(),
      {{"evil.html", "<script>"}, {"sub/evil2.txt", "planted"}, {"__sdirlist", "planted list"}});
  FakeSiteFiles unlisted = {kFiles47.front()};
  for (int i = 0; i < 100'000; ++i) {
    unlisted.emplace_back("e" + std::to_string(i), "");
  }
  unlisted.insert(unlisted.end(), kFiles47.begin() + 1, kFiles47.end());
  const std::string archive = parent.Archive(kFiles47);
  const std::string bare = parent.Archive(kFiles47, false);
  FakeReply endless = FakeSiteParent::EndlessAnswer(false);
  endless.bytes += archive;
  const struct {
    const char* name;
    FakeReply reply;
    const char* refusal;
  } cases[] = {
      {"UnlistedEntries", FakeReply::Answer(200, "OK", parent.Archive(planted)),
       "TooManyArchiveEntries"},
      {"AHundredThousandEmptyEntries", FakeReply::Answer(200, "OK", parent.Archive(unlisted)),
       "TooManyArchiveEntries"},
      {"AByteAfterTheContainer", FakeReply::Answer(200, "OK", archive + "x"),
       "BytesAfterArchiveEnd"},
      {"BytesAfterTheBareArchive", FakeReply::Answer(200, "OK", bare + std::string(200'000, 'j')),
       "BytesAfterArchiveEnd"},
      {"EndlessBytesAfterTheContainer", endless, "BytesAfterArchiveEnd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue(ExpectedSiteVersion::Integral(47));
    parent.ServeSite(Site(47, kFiles47, ""));
    parent.Answer("/site/__fullsite", c.reply);
    EXPECT_THAT(Run(), HasSubstr(c.refusal));
    EXPECT_EQ(Status().CommittedVersion, 0u);
    EXPECT_FALSE(fs::exists(Folder(47)));
    ExpectNoScratch();
  }
}

// An answer without end from a hostile parent, chunked or until the connection closes, ends the
// gather once it passes its bound, whichever answer of the road it is; nothing of it is kept.
TEST_F(GatherSiteTest, AnAnswerWithoutEndFailsTheGatherAtItsBound) {
  BoundEveryAnswer();
  const struct {
    const char* name;
    const char* path;
    bool fromAnOlderVersion;  // 46 is committed and "__diffsite46" offered
    const char* bound;
  } cases[] = {
      {"Directory", FakeSiteParent::kGatherPath, false, kTextBoundText},
      {"AllDifferences", "/site/__alldiffs", false, kArchiveBoundText},
      {"FullSite", "/site/__fullsite", false, kArchiveBoundText},
      // Last: its committed version stays.
      {"DifferenceSite", "/site/__diffsite46", true, kArchiveBoundText},
  };
  for (const auto& c : cases) {
    for (const bool chunked : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (chunked ? ", chunked" : ", until close"));
      fs::remove_all(SiteFolder());
      if (c.fromAnOlderVersion) {
        CommitFolder(46, kFiles46);
      }
      Queue(ExpectedSiteVersion::Integral(47));
      request.LocalVersion = c.fromAnOlderVersion ? 46 : 0;
      parent.ServeSite(Site(47, kFiles47, c.fromAnOlderVersion ? "1" : ""));
      parent.Answer("/site/__alldiffs", FakeReply::Answer(404, "Not Found"));
      parent.Answer(c.path, std::string(c.path) == "/site/__fullsite" ? EndlessArchive(chunked)
                                                                      : EndlessAnswer(chunked));
      EXPECT_THAT(Run(), HasSubstr(std::string(": ") + c.bound));
      EXPECT_EQ(Status().CommittedVersion, c.fromAnOlderVersion ? 46u : 0u);
      EXPECT_FALSE(fs::exists(Folder(47)));
      ExpectNoScratch();
    }
  }
}

// The bytes of the regular files in the trees; files that come and go while they are counted are
// left out.
std::uint64_t BytesHeld(const std::vector<std::string>& trees) {
  std::uint64_t held = 0;
  for (const std::string& tree : trees) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(tree, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code sizeError;
      const std::uint64_t size = it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0;
      held += sizeError ? 0 : size;
    }
  }
  return held;
}

// A volume of 1 GiB whose free space is what the test says less what the trees gained since it was
// made, so that every byte a gather writes counts: answers, unpacked files, versions.
VolumeSpaceRead ShrinkingVolume(std::vector<std::string> trees, std::uint64_t freeAtStart) {
  const std::uint64_t before = BytesHeld(trees);
  return [trees = std::move(trees), before, freeAtStart](const FileLocation&) {
    const std::uint64_t held = BytesHeld(trees);
    const std::uint64_t taken = held > before ? held - before : 0;
    return VolumeSpace{1ull << 30, taken < freeAtStart ? freeAtStart - taken : 0};
  };
}

// Whatever the answers' own bounds allow, an answer without end stops before the volume keeps less
// than report intake's free-space margin: the gather fails with the reason, nothing is kept.
TEST_F(GatherSiteTest, AnAnswerWithoutEndFailsTheGatherAtTheVolumesMargin) {
  const std::uint64_t margin = FreeSpaceMargin(1ull << 30);
  volume = ShrinkingVolume({TemporaryDirectory().Text().StdString(), SiteFolder(),
                            options.GetGatherWorkFolder().Text().StdString()},
                           margin + (12u << 20));
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"Directory", FakeSiteParent::kGatherPath},
      {"AllDifferences", "/site/__alldiffs"},
      {"FullSite", "/site/__fullsite"},
  };
  for (const auto& c : cases) {
    for (const bool chunked : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (chunked ? ", chunked" : ", until close"));
      fs::remove_all(SiteFolder());
      Queue(ExpectedSiteVersion::Integral(47));
      request.LocalVersion = 0;
      parent.ServeSite(Site(47, kFiles47, ""));
      parent.Answer("/site/__alldiffs", FakeReply::Answer(404, "Not Found"));
      parent.Answer(c.path, std::string(c.path) == "/site/__fullsite" ? EndlessArchive(chunked)
                                                                      : EndlessAnswer(chunked));
      EXPECT_THAT(Run(), HasSubstr(" would keep less than its free-space margin"));
      EXPECT_EQ(Status().CommittedVersion, 0u);
      EXPECT_FALSE(fs::exists(Folder(47)));
      ExpectNoScratch();
      EXPECT_EQ(room.PromisedBytes(), 0u);
    }
  }
}

// A signed list may name files larger than the volume has room for: a full site, small on the
// wire, stops as it is unpacked, above the margin, and nothing of it is kept.
TEST_F(GatherSiteTest, AListedFileLargerThanTheRoomStopsItsUnpack) {
  volume = ShrinkingVolume({TemporaryDirectory().Text().StdString(), SiteFolder(),
                            options.GetGatherWorkFolder().Text().StdString()},
                           FreeSpaceMargin(1ull << 30) + (10u << 20));
  Queue(ExpectedSiteVersion::Integral(47));
  parent.ServeSite(Site(47, {{"a.txt", std::string(24u << 20, 'a')}, {"b.txt", "bravo 47"}}, ""));
  parent.Answer("/site/__alldiffs", FakeReply::Answer(404, "Not Found"));
  EXPECT_THAT(Run(), HasSubstr(" would keep less than its free-space margin"));
  EXPECT_EQ(Status().CommittedVersion, 0u);
  EXPECT_FALSE(fs::exists(Folder(47)));
  ExpectNoScratch();
}

// A difference site of a few KiB on the wire that expands to 64 MiB stops as it is expanded, above
// the margin, before the differences are tried.
TEST_F(GatherSiteTest, ADifferenceSiteThatExpandsWithoutMeasureStopsAtTheMargin) {
  WriteFile(scratch.Path("zeros"), std::string(64u << 20, '\0'));
  WriteRoom::Uncounted uncounted;
  CompressFile(scratch.Location("zeros"), scratch.Location("bomb"), uncounted);
  const std::string bomb = ReadFile(scratch.Path("bomb"));
  fs::remove(scratch.Path("zeros"));
  fs::remove(scratch.Path("bomb"));
  CommitFolder(46, kFiles46);
  volume = ShrinkingVolume({TemporaryDirectory().Text().StdString(), SiteFolder(),
                            options.GetGatherWorkFolder().Text().StdString()},
                           FreeSpaceMargin(1ull << 30) + (12u << 20));
  Queue(ExpectedSiteVersion::Integral(47));
  request.LocalVersion = 46;
  parent.ServeSite(Site(47, kFiles47, "1"));
  parent.Answer("/site/__alldiffs", FakeReply::Answer(404, "Not Found"));
  parent.Serve("/site/__diffsite46", bomb);
  EXPECT_THAT(Run(), HasSubstr(" would keep less than its free-space margin"));
  EXPECT_EQ(Status().CommittedVersion, 46u);
  EXPECT_FALSE(fs::exists(Folder(47)));
  ExpectNoScratch();
}

// The difference road of version 47 after a committed 46 whose 16 MiB file is unchanged, on a
// volume of 256 MiB: the unchanged file is linked, not copied, so only the full site's archive
// takes room. With 8 MiB above the margin that archive is refused with the margin's reason and 46
// stays served as it was; with 24 MiB the gather completes, unless the file system refuses the
// link and the copy that takes its place leaves no room for the archive. Either way the bytes
// really written never leave less than the margin free.
struct SmallVolumeCase {
  const char* name;
  std::uint64_t roomAboveMargin;
  bool linksRefused;
  bool completes;
};
void PrintTo(const SmallVolumeCase& c, std::ostream* out) { *out << c.name; }
const SmallVolumeCase kSmallVolumeCases[] = {
    {"EightMiBStopAtTheMargin", 8u << 20, false, false},
    {"TwentyFourMiBLinkTheUnchangedFile", 24u << 20, false, true},
    {"TwentyFourMiBWithoutLinksStopAtTheMargin", 24u << 20, true, false},
};

struct SmallVolumeGatherTest : GatherSiteTest, ::testing::WithParamInterface<SmallVolumeCase> {};

TEST_P(SmallVolumeGatherTest, TheDifferenceRoadKeepsTheMargin) {
  const SmallVolumeCase& c = GetParam();
  std::string unchanged(16u << 20, '\0');
  std::mt19937_64 bits(47);
  for (std::size_t i = 0; i + 8 <= unchanged.size(); i += 8) {
    const std::uint64_t word = bits();
    std::memcpy(unchanged.data() + i, &word, 8);
  }
  CommitFolder(46, {{"a.txt", "alpha 46"}, {"b.txt", "bravo 46"}, {"c.bin", unchanged}});
  // As the gather of 46 left it: the file's time is its list's.
  const std::string kept = Folder(46) + "/c.bin";
  const struct timespec listed[2] = {{FakeSiteParent::kEntryTime / 1'000'000, 0},
                                     {FakeSiteParent::kEntryTime / 1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), listed, 0), 0);
  Queue(ExpectedSiteVersion::Integral(47));
  request.LocalVersion = 46;
  parent.ServeSite(
      Site(47, {{"a.txt", "alpha 47"}, {"b.txt", "bravo 47"}, {"c.bin", unchanged}}, "1"));
  const std::string diff46 =
      parent.Archive({{"x/a.txt", "alpha 47"}, {"x/b.txt", "bravo 47"}}, false);
  parent.Serve("/site/__alldiffs", parent.Archive({{"__diffsite46", diff46}}));
  CountedVolume disk({scratch.Path(), MachineStateRoot().Text().StdString()}, 256u << 20,
                     FreeSpaceMargin(256u << 20) + c.roomAboveMargin);
  volume = disk.Reading();
  std::optional<FailingLinks> noLinks;
  if (c.linksRefused) {
    noLinks.emplace(EPERM);
  }

  const std::string outcome = Run();

  EXPECT_GE(disk.LowestFreeBytes(), disk.Margin());
  EXPECT_EQ(room.PromisedBytes(), 0u);
  EXPECT_EQ(Count(parent.RequestedPaths(), "/site/__fullsite"), 0u);
  if (c.completes) {
    EXPECT_EQ(outcome, "Gather successful.");
    EXPECT_EQ(Status().CommittedVersion, 47u);
    EXPECT_TRUE(ReadFile(Folder(47) + "/c.bin") == unchanged);
    EXPECT_TRUE(fs::equivalent(Folder(47) + "/c.bin", kept));
  } else {
    EXPECT_THAT(outcome, HasSubstr(" would keep less than its free-space margin"));
    EXPECT_EQ(Status().CommittedVersion, 46u);
    EXPECT_FALSE(fs::exists(Folder(47)));
    ExpectNoScratch();
  }
  EXPECT_TRUE(ReadFile(kept) == unchanged);
  volume = &ReadVolumeSpace;
}

INSTANTIATE_TEST_SUITE_P(Cases, SmallVolumeGatherTest, ::testing::ValuesIn(kSmallVolumeCases),
                         [](const ::testing::TestParamInfo<SmallVolumeCase>& info) {
                           return std::string(info.param.name);
                         });

// The room a download's transfer holds counts for a gather too: while a transfer holds 6 of the
// 9 MiB above the margin, a gather is refused the 4 MiB it asks for its first answer; once the
// transfer gave them back, the same gather completes (it holds at most 8 MiB at once: an answer's
// and its unpack's). The list's room went back once the list was written: the full site's answer
// (a file of the work folder) asks the room alone, whenever its unpack begins.
TEST_F(GatherSiteTest, AGatherSharesTheVolumesRoomWithTheDownloads) {
  const std::uint64_t margin = FreeSpaceMargin(1ull << 30);
  std::uint64_t mostBesideTheAnswer = 0;
  volume = [&](const FileLocation& location) {
    if (location.Parent().Text() == options.GetGatherWorkFolder().Text()) {
      mostBesideTheAnswer = std::max(mostBesideTheAnswer, room.PromisedBytes());
    }
    return VolumeSpace{1ull << 30, margin + (9u << 20)};
  };
  parent.ServeSite(Site(47, kFiles47, ""));
  {
    VolumeRoom::Claim transfer(room, FileLocation(UText<UTF8>(scratch.Path("download"))));
    ASSERT_TRUE(transfer.Take(6u << 20));
    Queue(ExpectedSiteVersion::Integral(47));
    EXPECT_THAT(Run(), HasSubstr(" would keep less than its free-space margin"));
    EXPECT_EQ(Status().CommittedVersion, 0u);
    ExpectNoScratch();
  }
  Queue(ExpectedSiteVersion::Integral(47));
  mostBesideTheAnswer = 0;
  EXPECT_EQ(Run(), "Gather successful.");
  EXPECT_EQ(Status().CommittedVersion, 47u);
  EXPECT_EQ(mostBesideTheAnswer, VolumeRoom::kCheckBytes);
}

TEST_F(GatherSiteTest, EveryEarlyEndIsOneOutcome) {
  struct Case {
    const char* name;
    std::uint32_t committed;  // 0: none
    bool emptyDirectory;
    bool locked;
    std::string message;
  };
  const Case cases[] = {
      {"Committed47", 47, false, false, "Already have latest version of site."},
      {"Committed48", 48, false, false, "Already have latest version of site."},
      {"NoBody", 0, true, false, "Already have latest version of site."},
      {"Locked", 0, false, true, "Files in use by some other process.  Will try again later."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(SiteFolder());
    if (c.committed != 0) {
      CommitFolder(c.committed, kFiles47);
      Queue(ExpectedSiteVersion::Integral(c.committed + 1));
      request.LocalVersion = c.committed;
    } else {
      Queue(ExpectedSiteVersion::Integral(47));
      request.LocalVersion = 0;
    }
    if (c.emptyDirectory) {
      parent.ServeDirectory("");
    } else {
      parent.ServeSite(Site(47, kFiles47, ""));
    }
    MirrorDirectoryLockToken held(mirrorLocks);
    if (c.locked) {
      held.AcquireLock(FileLocation(UText<UTF8>(Folder(47))));
    }
    const std::size_t queued = state->QueuedRequestsForTest();
    Run();
    EXPECT_EQ(Outcome(), c.message);
    EXPECT_EQ(state->QueuedRequestsForTest(), queued + (c.locked ? 1 : 0));
    if (c.committed < 47) {
      EXPECT_FALSE(fs::exists(Folder(47)));
    }
    if (c.locked) {
      ASSERT_NE(state->TakeNextGatherRequest(), nullptr);
    }
  }
}

TEST_F(GatherSiteTest, AForeignEpochDiscardsTheSite) {
  Queue(ExpectedSiteVersion::Integral(47));
  FakeSiteVersion first = Site(47, kFiles47);
  first.headers = {{"actionsiteepoch", "Mon, 01 Jan 2018 00:00:00 +0000"}};
  parent.ServeSite(first);
  Run();
  ASSERT_EQ(Status().CommittedVersion, 47u);

  Queue(ExpectedSiteVersion::Integral(48));
  request.LocalVersion = 47;
  FakeSiteVersion second = Site(48, kFiles47);
  second.headers = {{"actionsiteepoch", "Tue, 02 Jan 2018 00:00:00 +0000"}};
  parent.ServeSite(second);
  Run();
  EXPECT_EQ(Outcome(),
            "Discarding site (id " + std::to_string(siteID) +
                ") because it has an invalid action site epoch.");
  EXPECT_EQ(Status().CommittedVersion, 47u);
  EXPECT_FALSE(fs::exists(Folder(48)));
}

// The action site: the revocation list it carries is in the store when its commit is announced,
// and a new epoch resets the sites it concerns and ends the gather without an outcome.
TEST_F(GatherSiteTest, TheActionSiteLoadsItsRevocationsAndResetsOnANewEpoch) {
  WriteRegistrarSettingsForTest();
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", "client"));
  // The state root is the last scratch folder made (the fake parent's).
  const std::string client = GetClientStorageLocation().Text().StdString();
  fs::create_directories(client);
  WriteFile(client + "/ActionSite.apmm",
            SiteMastheadForTest(MastheadEntityForTest(ActionSiteHeadersForTest())));
  url = "http://h/x/actionsite";
  const FakeSiteFiles files = {
      {"a.txt", "alpha"}, {"ComputersRevoked.crl", CRLDER(TestPKI::Instance().ComputersRevokedCRL())}};
  // Only versions unknown to the requester are queued for sites of the masthead's kinds.
  Queue(ExpectedSiteVersion::Absent());
  FakeSiteVersion first = Site(47, files);
  first.headers = {{"actionsiteepoch", "Mon, 01 Jan 2018 00:00:00 +0000"}};
  parent.ServeSite(first);
  std::atomic<int> announced{0};
  std::atomic<bool> revokedAtAnnouncement{false};
  notifications.OnAnnouncement([&](const std::string& text) {
    if (text.find("NotifyActionSiteVersion") == 0) {
      ++announced;
      revokedAtAnnouncement = !revocations.IsEmpty();
    }
  });
  EXPECT_EQ(Run(), "Gather successful.");
  notifications.OnAnnouncement({});
  EXPECT_EQ(announced.load(), 1);
  EXPECT_TRUE(revokedAtAnnouncement.load());

  Queue(ExpectedSiteVersion::Absent());
  request.LocalVersion = 47;
  FakeSiteVersion second = Site(48, files);
  second.headers = {{"actionsiteepoch", "Tue, 02 Jan 2018 00:00:00 +0000"}};
  parent.ServeSite(second);
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(state->ActionSiteEpochForTest(), ParseTime("Tue, 02 Jan 2018 00:00:00 +0000"));
  EXPECT_FALSE(state->SiteStatusForTest(siteID).has_value());
  EXPECT_FALSE(fs::exists(Folder(47)));
  EXPECT_FALSE(fs::exists(Folder(48)));
}

// A stop set while a transfer waits to retry ends the gather at once, whatever the wait's length.
TEST_F(GatherSiteTest, AStopDuringARetryWaitCancels) {
  Queue(ExpectedSiteVersion::Integral(47));
  FakeSiteVersion site = Site(47, kFiles47, "");
  site.fullSiteURL = "http://127.0.0.1:1/__fullsite";
  parent.ServeSite(site);
  const std::thread::id self = std::this_thread::get_id();
  std::atomic<int> waits{0};
  clock.OnWait([&](std::size_t) {
    if (std::this_thread::get_id() == self && waits++ == 0) {
      stop.Set();
    }
  });
  Run();
  EXPECT_EQ(Outcome(), "Gather cancelled by stop request.");
  EXPECT_EQ(waits.load(), 1);

  // On the machine's clock, the 30 s wait ends within a second of the stop.
  clock.OnWait({});
  stop.Reset();
  const ScopedClock systemClock{Clock::System()};
  Queue(ExpectedSiteVersion::Integral(47));
  parent.ServeSite(site);
  std::atomic<std::int64_t> stoppedAt{0};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stoppedAt = Clock::System().MonotonicMicroseconds();
    stop.Set();
  });
  Run();
  const std::int64_t endedAt = Clock::System().MonotonicMicroseconds();
  stopper.join();
  EXPECT_EQ(Outcome(), "Gather cancelled by stop request.");
  // Far below the 30 s wait, with room for a loaded machine.
  EXPECT_LT(endedAt - stoppedAt.load(), 10 * kMicrosecondsPerSecond);
}

TEST_F(GatherSiteTest, AListTheMastheadDoesNotAuthoriseIsNotGathered) {
  Queue(ExpectedSiteVersion::Integral(47));
  parent.ServeDirectory(
      parent.Compressed(SignedForTest(parent.ListDocument(Site(47, kFiles47, "")), OtherSiteForTest())));
  Run();
  EXPECT_THAT(Outcome(), HasSubstr("NoAuthorizedSignature"));
  EXPECT_EQ(Status().CommittedVersion, 0u);
  EXPECT_THAT(parent.RequestedPaths(), ElementsAre("/p/gather"));
}

// A real gather thread: no masthead governs the site in an empty state root.
TEST_F(GatherSiteTest, LaunchRunsOneGatherOnItsOwnThread) {
  ThreadGroup threads;
  LaunchSiteGather(threads, options, stop, *state, requester, mastheads, room);
  EXPECT_EQ(threads.Count(), 0u);

  parent.ServeSite(Site(47, kFiles47, ""));
  state->QueueSiteGatherRequest(UText<UTF8>(url), ExpectedSiteVersion::Integral(48), 0, false);
  LaunchSiteGather(threads, options, stop, *state, requester, mastheads, room);
  threads.JoinAll();
  EXPECT_THAT(Outcome(), HasSubstr("NoMastheadMatchesURL"));
  EXPECT_EQ(Status().CommittedVersion, 0u);
  EXPECT_EQ(state->QueuedRequestsForTest(), 0u);
}

TEST_F(GatherSiteTest, VerifySiteFilesChecksAndDeletesOnlyWhenItCan) {
  const std::string folder = scratch.Path("check");
  const std::string sha1A = "sha1,0000000000000000000000000000000000000000";
  struct Case {
    const char* name;
    FakeSiteFiles listed;
    FakeSiteFiles present;
    std::vector<std::pair<std::string, std::string>> extraEntries;  // name, hashinfo
    bool result;
    std::vector<std::string> left;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"AllMatch", {{"a.txt", "A"}, {"b.txt", "B"}}, {{"a.txt", "A"}, {"b.txt", "B"}}, {}, true,
       {"a.txt", "b.txt"}, {}},
      {"OneDiffers", {{"a.txt", "A"}, {"b.txt", "B"}}, {{"a.txt", "A"}, {"b.txt", "X"}}, {}, false,
       {"a.txt"}, {"Removing corrupted files: ", folder + "/b.txt"}},
      {"MissingAndCorrupted", {{"a.txt", "A"}, {"b.txt", "B"}}, {{"a.txt", "X"}}, {}, false,
       {"a.txt"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [name, bytes] : c.present) {
      WriteFile(folder + "/" + name, bytes);
    }
    STDFileList list = ReadDocument(SiteListForTest(1, c.listed));
    auto gather = Gather();
    gather->SetSiteFolder(FileLocation(UText<UTF8>(folder)));
    ClearLog();
    EXPECT_EQ(gather->VerifySiteFiles(list, false), c.result);
    std::vector<std::string> left = Names(folder);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(Lines("", "debug"), c.logged);
  }
}

TEST_F(GatherSiteTest, VerifySiteFilesJudgesByThePreferredAllowedHash) {
  const std::string folder = scratch.Path("check");
  fs::create_directories(folder);
  const std::string sha1OfA = "sha1,6dcd4ce23d88e2ee9568ba546c007c63d9131c1b";
  struct Case {
    const char* name;
    std::string entry;
    bool result;
    bool deleted;
  };
  const Case cases[] = {
      {"Md5Only", FileEntry("a.txt", {{"hashinfo", "md5,7fc56270e7a70fa81a5935b72eacbe29"}}), false,
       false},
      // The sha256 decides: a file that only matches the sha1 is corrupted.
      {"Sha1MatchesSha256Not",
       FileEntry("a.txt", {{"hashinfo", "sha256," + SHA256HexForTest("other")},
                           {"hashinfo", sha1OfA}}),
       false, true},
      {"Sha1Only", FileEntry("a.txt", {{"hashinfo", sha1OfA}}), true, false},
      // A decoded "../../a.txt" names the folder's own "a.txt".
      {"ClimbingName",
       HeaderLines({{"type", "FILE"}, {"url", "http://site/..%2F..%2Fa.txt"}, {"name", "a.txt"},
                    {"modified", kModified}, {"hashinfo", "sha256," + SHA256HexForTest("A")}}),
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(folder + "/a.txt", "A");
    STDFileList list = ReadDocument(ListDocument({{"version", "1"}}, {c.entry}));
    auto gather = Gather();
    gather->SetSiteFolder(FileLocation(UText<UTF8>(folder)));
    EXPECT_EQ(gather->VerifySiteFiles(list, false), c.result);
    EXPECT_EQ(fs::exists(folder + "/a.txt"), !c.deleted);
  }
}

// Version 47 after a committed 46 whose difference the all-differences archive carries: a right
// difference alone completes the folder and "__fullsite" is built from it; a wrong one leads to the
// parent's full site, once; a wrong full site then fails the gather and 46 stays as it was.
struct DifferenceCase {
  const char* name;
  const char* differenceB;  // b.txt as the difference writes it
  const char* fullSiteB;    // b.txt in the parent's full site, or null for its right one
  const char* outcome;
  std::size_t fullSiteRequests;
  std::uint32_t committed;
  const char* committedB;  // b.txt in the committed version's folder
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DifferenceCase& c, std::ostream* out) { *out << c.name; }
const DifferenceCase kDifferenceCases[] = {
    {"ARightDifferenceAloneCompletesTheFolder", "bravo 47", nullptr, "Gather successful.", 0, 47,
     "bravo 47"},
    {"AWrongDifferenceLeadsToTheFullSite", "wrong", nullptr, "Gather successful.", 1, 47,
     "bravo 47"},
    {"AWrongFullSiteAfterItFailsAndCommitsNothing", "wrong", "wrong",
     "Unable to get site content (failed to pass sha1 hash value checks).", 1, 46, "bravo 46"},
};

struct DifferenceGatherTest : GatherSiteTest, ::testing::WithParamInterface<DifferenceCase> {};

TEST_P(DifferenceGatherTest, AWrongDifferenceLeadsToTheFullSiteAndAWrongFullSiteFails) {
  const DifferenceCase& c = GetParam();
  CommitFolder(46, kFiles46);
  Queue(ExpectedSiteVersion::Integral(47));
  request.LocalVersion = 46;
  parent.ServeSite(Site(47, kFiles47, "1"));
  const std::string diff46 =
      parent.Archive({{"x/a.txt", "alpha 47"}, {"x/b.txt", c.differenceB}}, false);
  parent.Serve("/site/__alldiffs", parent.Archive({{"__diffsite46", diff46}}));
  if (c.fullSiteB != nullptr) {
    parent.Serve("/site/__fullsite", parent.Archive({{"a.txt", "alpha 47"}, {"b.txt", c.fullSiteB},
                                                     {"c.txt", "charlie"}}));
  }
  Run();

  EXPECT_EQ(Outcome(), c.outcome);
  EXPECT_EQ(Count(parent.RequestedPaths(), "/site/__fullsite"), c.fullSiteRequests);
  EXPECT_EQ(Status().CommittedVersion, c.committed);
  EXPECT_EQ(ReadFile(Folder(c.committed) + "/b.txt"), c.committedB);
  if (c.committed == 47 && c.fullSiteRequests == 0) {
    EXPECT_EQ(Entries(Folder(47) + "/__fullsite"),
              (std::map<std::string, std::string>(kFiles47.begin(), kFiles47.end())));
    EXPECT_EQ(ReadFile(Folder(47) + "/__diffsite46"), parent.Compressed(diff46));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DifferenceGatherTest, ::testing::ValuesIn(kDifferenceCases),
                         [](const ::testing::TestParamInfo<DifferenceCase>& info) {
                           return std::string(info.param.name);
                         });

// Flags 0,1,1,0 for version 50: 48 is tried first and fails, 47 is applied; 49 and 46 are never
// named.
TEST_F(GatherSiteTest, DifferencesAreTriedNewestFirstPastADamagedOne) {
  const FakeSiteFiles files50 = {{"a.txt", "alpha 50"}, {"b.txt", "bravo 50"}};
  CommitFolder(47, {{"a.txt", "alpha 47"}, {"b.txt", "bravo 47"}});
  fs::create_directories(Folder(48));
  Queue(ExpectedSiteVersion::Integral(50));
  request.LocalVersion = 48;
  parent.ServeSite(Site(50, files50, "0110"));
  parent.Serve("/site/__diffsite48", parent.Compressed("damaged"));
  parent.Serve("/site/__diffsite47",
               parent.Archive({{"x/a.txt", "alpha 50"}, {"x/b.txt", "bravo 50"}}));
  Run();

  ASSERT_EQ(Outcome(), "Gather successful.");
  EXPECT_EQ(Count(parent.RequestedPaths(), "/site/__fullsite"), 0u);
  const std::vector<std::string> critical = Lines("diffsite", "critical");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_THAT(critical[0], ::testing::StartsWith("Unable to apply diffsite 48: "));
  for (const std::string& path : parent.RequestedPaths()) {
    EXPECT_THAT(path, ::testing::Not(HasSubstr("49")));
    EXPECT_THAT(path, ::testing::Not(HasSubstr("46")));
  }
  EXPECT_EQ(ReadFile(Folder(50) + "/b.txt"), "bravo 50");
}

TEST_F(GatherSiteTest, DifferencesAreFetchedOneByOneWhenTheArchiveIsMissing) {
  parent.ServeSite(Site(42, {{"a.txt", "A"}}, "101"));
  const std::string diff41 = parent.Archive({{"x/a.txt", "A"}}, false);
  const std::string diff39 = parent.Archive({{"x/b.txt", "B"}}, false);
  parent.Serve("/site/__diffsite41", parent.Compressed(diff41));
  parent.Serve("/site/__diffsite39", parent.Compressed(diff39));
  auto gather = Gather();
  const std::string folder = Folder(42);
  fs::create_directories(folder);
  gather->SetSiteFolder(FileLocation(UText<UTF8>(folder)));
  FileListHeaderSet headers;
  headers.version = 42;
  SetBounded(headers.differenceBaseURLText, parent.SiteURL(""));
  SetBounded(headers.differenceListText, "101");
  gather->FetchAllDiffs(headers);

  EXPECT_THAT(parent.RequestedPaths(),
              ElementsAre("/site/__alldiffs", "/site/__diffsite41", "/site/__diffsite39"));
  EXPECT_EQ(ReadFile(folder + "/__alldiffs"),
            parent.Archive({{"__diffsite41", diff41}, {"__diffsite39", diff39}}, true, kNow));
}

// Only difference files are stored from the parent's archive: an entry "__sdirlist" must not
// replace the verified list. The archive holds no more entries than the list offers differences:
// one that holds more is refused, and the differences are fetched one by one.
TEST_F(GatherSiteTest, AnAllDifferencesArchiveStoresOnlyDifferences) {
  const std::string diff = parent.Archive({{"x/a.txt", "alpha 47"}}, false);
  const struct {
    const char* name;
    std::uint32_t version;
    const char* diffList;
    std::vector<std::string> entries;  // each but "__diffsite{version - 1}" planted
    bool fetchedOneByOne;
  } cases[] = {
      {"WithinTheOffer", 47, "11", {"__diffsite46", "__sdirlist"}, false},
      {"MoreThanOffered", 48, "1", {"__diffsite47", "__sdirlist", "x"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string older = "__diffsite" + std::to_string(c.version - 1);
    FakeSiteFiles entries;
    for (const std::string& name : c.entries) {
      entries.emplace_back(name, name == older ? diff : "planted");
    }
    Queue(ExpectedSiteVersion::Integral(c.version));
    parent.ServeSite(Site(c.version, kFiles47, c.diffList));
    parent.Serve("/site/__alldiffs", parent.Archive(entries));
    parent.Serve("/site/" + older, parent.Compressed(diff));
    const std::size_t asked = parent.RequestedPaths().size();
    ASSERT_EQ(Run(), "Gather successful.");
    const std::string folder = Folder(c.version);
    EXPECT_EQ(ReadFile(folder + "/" + older), parent.Compressed(diff));
    EXPECT_FALSE(fs::exists(folder + "/x"));
    EXPECT_EQ(ReadFile(folder + "/__sdirlist"), parent.LastSignedList());
    const std::vector<std::string> paths = parent.RequestedPaths();
    EXPECT_EQ(
        Count({paths.begin() + static_cast<std::ptrdiff_t>(asked), paths.end()}, "/site/" + older),
        c.fetchedOneByOne ? 1u : 0u);
    if (c.fetchedOneByOne) {
      EXPECT_THAT(Entries(folder + "/__alldiffs"), ::testing::SizeIs(1));
    }
  }
}

// The old folder is still there when clients hear of the new one, and goes afterwards.
TEST_F(GatherSiteTest, OlderVersionsArePrunedOnlyAfterTheCommit) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Download",
                                         "NumVersionsToServe", "1"));
  CommitFolder(47, kFiles47);
  Queue(ExpectedSiteVersion::Integral(48));
  request.LocalVersion = 47;
  parent.ServeSite(Site(48, kFiles47, ""));
  std::atomic<bool> oldFolderAtAnnouncement{false};
  notifications.OnAnnouncement([&](const std::string& text) {
    if (text.find("NotifySiteVersion") == 0) {
      oldFolderAtAnnouncement = fs::exists(Folder(47) + "/a.txt");
    }
  });
  Run();
  notifications.OnAnnouncement({});
  ASSERT_EQ(Status().CommittedVersion, 48u);
  EXPECT_TRUE(oldFolderAtAnnouncement.load());
  EXPECT_FALSE(fs::exists(Folder(47)));

  // A prune that fails after the commit is logged and leaves the gather successful.
  Queue(ExpectedSiteVersion::Integral(49));
  request.LocalVersion = 48;
  parent.ServeSite(Site(49, kFiles47, ""));
  {
    const FailingDeletions undeletable(FileLocation(UText<UTF8>(Folder(48) + "/a.txt")));
    EXPECT_EQ(Run(), "Gather successful.");
  }
  EXPECT_EQ(Status().CommittedVersion, 49u);
  EXPECT_TRUE(fs::exists(Folder(48) + "/a.txt"));
  EXPECT_THAT(Lines("Pruning after gather of site ", "critical"),
              ElementsAre(HasSubstr("Pruning after gather of site " + std::to_string(siteID) +
                                    " failed: ")));
}

// A repair fills a fresh folder and swaps it in: the served folder never loses a file, and a failed
// repair leaves it as it was.
TEST_F(GatherSiteTest, ARepairNeverEmptiesTheServedFolder) {
  CommitFolder(47, {{"a.txt", "old a"}, {"b.txt", "old b"}, {"c.txt", "old c"}});
  std::atomic<bool> reading{true};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (reading) {
      for (const char* name : {"/a.txt", "/b.txt", "/c.txt"}) {
        const int file = open((Folder(47) + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0 && errno == ENOENT) {
          ++missing;
        } else if (file >= 0) {
          close(file);
        }
      }
    }
  });

  Queue(ExpectedSiteVersion::Integral(47), true);
  parent.ServeSite(Site(47, kFiles47, ""));
  parent.Serve("/site/__fullsite", parent.Archive({{"a.txt", "wrong"}, {"b.txt", "bravo 47"}}));
  Run();
  EXPECT_EQ(Outcome(),
            "Unable to get site content (failed to pass sha1 hash value checks).");
  EXPECT_EQ(ReadFile(Folder(47) + "/a.txt"), "old a");
  EXPECT_THAT(Names(Folder(47)), UnorderedElementsAre("a.txt", "b.txt", "c.txt"));

  Queue(ExpectedSiteVersion::Integral(47), true);
  parent.ServeSite(Site(47, kFiles47, ""));
  Run();
  reading = false;
  reader.join();
  EXPECT_EQ(Outcome(), "Gather successful.");
  EXPECT_EQ(ReadFile(Folder(47) + "/a.txt"), "alpha 47");
  for (const std::string& name : Names(SiteFolder())) {
    if (name.starts_with("enterprisemirror_")) {
      EXPECT_EQ(SiteFolder(name), Folder(47));
    }
  }
  ExpectNoScratch();
  EXPECT_EQ(missing.load(), 0);
}

// The full site is unpacked while it arrives: a transfer cut off in mid-body is tried again from
// the start, and nothing the cut-off part brought stays; the version is what the whole archive
// holds, and the archive kept is the whole one.
TEST_F(GatherSiteTest, AFullSiteCutOffMidBodyIsFetchedAndUnpackedAgain) {
  Queue(ExpectedSiteVersion::Integral(47));
  FakeSiteFiles files = kFiles47;
  std::string big(400'000, '\0');
  std::uint64_t state = 47;
  for (char& byte : big) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<char>(state >> 56);
  }
  files.emplace_back("big.bin", big);
  parent.ServeSite(Site(47, files, ""));
  const std::string archive = parent.Archive(files);
  // Half the body, a pause in which the relay reads it, one byte more and a reset.
  FakeReply cut = FakeReply::Answer(200, "OK", archive);
  cut.trickleFrom = cut.bytes.size() - archive.size() / 2;
  cut.tricklePiece = 1;
  cut.tricklePause = std::chrono::milliseconds(200);
  cut.resetAfter = cut.trickleFrom + 1;
  parent.Answer("/site/__fullsite", cut);
  const std::thread::id self = std::this_thread::get_id();
  clock.OnWait([&](std::size_t waits) {
    if (std::this_thread::get_id() == self) {
      parent.Serve("/site/__fullsite", archive);
      clock.Advance(clock.WaitLengths().at(waits - 1));
    }
  });
  EXPECT_EQ(Run(), "Gather successful.");
  EXPECT_EQ(Count(parent.RequestedPaths(), "/site/__fullsite"), 2u);
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(ReadFile(Folder(47) + "/" + name), bytes) << name;
  }
  EXPECT_EQ(ReadFile(Folder(47) + "/__fullsite"), archive);
  ExpectNoScratch();
}

// A build cut short (the last listed file missing) leaves nothing at the location, and the next
// build completes it.
TEST_F(GatherSiteTest, AFullSiteArchiveIsInPlaceOnlyWhenComplete) {
  const std::string folder = Folder(47);
  fs::create_directories(folder);
  for (const auto& [name, bytes] : kFiles47) {
    if (name != "c.txt") {
      WriteFile(folder + "/" + name, bytes);
    }
  }
  STDFileList list = ReadDocument(SiteListForTest(47, kFiles47));
  const FileLocation archive(UText<UTF8>(folder + "/__fullsite"));
  {
    auto gather = Gather();
    gather->SetSiteFolder(FileLocation(UText<UTF8>(folder)));
    EXPECT_THROW(gather->BuildFullSiteArchive(archive, list, true), FileItemError);
  }
  EXPECT_THAT(Names(folder), UnorderedElementsAre("a.txt", "b.txt"));
  WriteFile(folder + "/c.txt", kFiles47.at(2).second);
  auto gather = Gather();
  gather->SetSiteFolder(FileLocation(UText<UTF8>(folder)));
  gather->BuildFullSiteArchive(archive, list, true);
  EXPECT_EQ(Entries(folder + "/__fullsite"),
            (std::map<std::string, std::string>(kFiles47.begin(), kFiles47.end())));
}

// The stop is seen by the file checks while they run, and the gather ends cancelled.
TEST_F(GatherSiteTest, AStopIsSeenByTheFileChecks) {
  Queue(ExpectedSiteVersion::Integral(47));
  FakeSiteFiles many;
  for (int i = 0; i < 2000; ++i) {
    many.emplace_back("f" + std::to_string(i), std::to_string(i));
  }
  const std::string folder = scratch.Path("many");
  fs::create_directories(folder);
  for (const auto& [name, bytes] : many) {
    WriteFile(folder + "/" + name, bytes);
  }
  STDFileList list = ReadDocument(SiteListForTest(1, many));
  // Set while the check runs, the stop ends it before the last file.
  struct StopAtFile : ProcessSiteGather::FileCheckObserver {
    Event& stop;
    std::size_t looked = 0;
    explicit StopAtFile(Event& event) : stop(event) {}
    void BeforeFileCheck(const FileListEntry&) override {
      if (++looked == 1000) {
        stop.Set();
      }
    }
  } stopAtFile(stop);
  auto gather = Gather(&stopAtFile);
  gather->SetSiteFolder(FileLocation(UText<UTF8>(folder)));
  EXPECT_THROW(gather->VerifySiteFiles(list, false), StopRequest);
  EXPECT_LT(stopAtFile.looked, many.size());

  parent.ServeSite(Site(47, kFiles47, ""));
  Run();
  EXPECT_EQ(Outcome(), "Gather cancelled by stop request.");
  EXPECT_EQ(Count(parent.RequestedPaths(), "/site/__fullsite"), 0u);
}

}  // namespace

// The parent's archives are unpacked under the extraction limit: a small archive that expands past
// it fails the gather.
TEST_F(GatherSiteTest, AFullSiteBeyondTheExtractionLimitIsRefused) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "GatherService",
                                       "ExtractLimitMB", "1"));
  Queue(ExpectedSiteVersion::Integral(47));
  const FakeSiteFiles large = {{"a.txt", std::string(2 * 1024 * 1024, 'a')}};
  parent.ServeSite(Site(47, large));
  EXPECT_THAT(Run(), HasSubstr("UntrustedByteLimitExceeded"));
  EXPECT_EQ(Status().CommittedVersion, 0u);
  EXPECT_FALSE(fs::exists(Folder(47)));
  ExpectNoScratch();
}

// Many-version gathers: list 5 of source-versions 1,2, its full site from "/site/mv__fullsite",
// the single list and site from "/site/single/".
struct ManyVersionGatherTest : GatherSiteTest {
  const std::string sha1 = "2219fecb861ae82ba2706e49a065c8d155e9f2a6";
  FakeSiteVersion many = Site(5, kFiles47);
  std::string directory;
  std::string singleSigned;

  void SetUp() override {
    GatherSiteTest::SetUp();
    many.sourceVersions = "1,2";
    Queue(ExpectedSiteVersion::CRC(1900064949));
    ServeManyDirectory();
    parent.Serve("/site/mv__fullsite", parent.Archive(kFiles47));
    // The single site's full archive is at its URL itself.
    parent.Serve("/site/single/", parent.Archive(kFiles47));
    ServeSingle(Site(5, kFiles47));
  }
  // Answers the directory request with the many-version list and the road's URLs.
  void ServeManyDirectory() {
    parent.ServeDirectory(parent.SignedCompressedList(many),
                          {"x-vydgather-fullsite-url: " + parent.SiteURL("mv__fullsite"),
                           "x-vydgather-alldiffs-url: " + parent.SiteURL("mv__alldiffs"),
                           "x-vydgather-single-fullsite-url: " + parent.SiteURL("single/")});
    directory = parent.LastDirectory();
  }
  void ServeSingle(const FakeSiteVersion& single) {
    parent.Serve("/site/single/__sdirlistc", parent.SignedCompressedList(single));
    singleSigned = parent.LastSignedList();
  }
  std::string ManyFolder() { return SiteFolder("manymirror_" + std::to_string(siteID) + "_5_1900064949"); }
  std::string Lists(const std::string& name = "") {
    return SiteFolder("manydirlists_" + std::to_string(siteID)) + (name.empty() ? "" : "/" + name);
  }
};

TEST_F(ManyVersionGatherTest, TheListsFolderGetsTheListsAndACompleteArchive) {
  EXPECT_EQ(Run(), "Gather successful.");
  EXPECT_EQ(Status().CommittedManyVersion, (ManyVersion{1, 2}));
  EXPECT_EQ(Status().CommittedLocation.Text().StdString(), ManyFolder());
  EXPECT_EQ(ReadFile(Lists("__mdirlistc_" + sha1)), directory);
  EXPECT_TRUE(fs::exists(Lists("__mdirlist_" + sha1)));
  EXPECT_EQ(Entries(Lists("__fullsite_" + sha1)),
            (std::map<std::string, std::string>(kFiles47.begin(), kFiles47.end())));
  EXPECT_EQ(ReadFile(ManyFolder() + "/__sdirlist"), singleSigned);
  EXPECT_FALSE(Names(options.GetGatherCacheFolder().Text().StdString()).empty());
}

TEST_F(ManyVersionGatherTest, AMissingCompressedSingleListIsFetchedPlain) {
  parent.Answer("/site/single/__sdirlistc", FakeReply::Answer(404, "Not Found"));
  parent.Serve("/site/single/__sdirlist", singleSigned);
  EXPECT_EQ(Run(), "Gather successful.");
  EXPECT_EQ(ReadFile(ManyFolder() + "/__sdirlistc"), parent.Compressed(singleSigned));
}

TEST_F(ManyVersionGatherTest, ASingleListOfAnotherVersionIsARequirementFailure) {
  ServeSingle(Site(6, kFiles47));
  const std::string outcome = Run();
  EXPECT_THAT(outcome, HasSubstr("Requirement failure at ProcessSiteGather.cpp: "));
  EXPECT_THAT(outcome, HasSubstr("(the version's own file list names the version asked for)"));
  EXPECT_EQ(Status().CommittedVersion, 0u);
}

// The many-version road's answers are bounded as the integral one's: the all-differences archive,
// the full site and the single list, compressed or plain.
TEST_F(ManyVersionGatherTest, AnAnswerWithoutEndFailsTheGatherAtItsBound) {
  BoundEveryAnswer();
  const struct {
    const char* name;
    const char* path;
    const char* bound;
  } cases[] = {
      {"AllDifferences", "/site/mv__alldiffs", kArchiveBoundText},
      {"FullSite", "/site/mv__fullsite", kArchiveBoundText},
      {"CompressedSingleList", "/site/single/__sdirlistc", kTextBoundText},
      {"PlainSingleList", "/site/single/__sdirlist", kTextBoundText},
  };
  // The first gather is the one SetUp queued.
  bool queued = true;
  for (const auto& c : cases) {
    for (const bool chunked : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (chunked ? ", chunked" : ", until close"));
      fs::remove_all(SiteFolder());
      fs::remove_all(options.GetGatherCacheFolder().Text().StdString());
      if (!queued) {
        Queue(ExpectedSiteVersion::CRC(1900064949));
      }
      queued = false;
      ServeManyDirectory();
      parent.Serve("/site/mv__alldiffs", parent.Archive({}));
      parent.Serve("/site/mv__fullsite", parent.Archive(kFiles47));
      ServeSingle(Site(5, kFiles47));
      if (std::string(c.path) == "/site/single/__sdirlist") {
        parent.Answer("/site/single/__sdirlistc", FakeReply::Answer(404, "Not Found"));
      }
      parent.Answer(c.path, std::string(c.path) == "/site/mv__fullsite" ? EndlessArchive(chunked)
                                                                        : EndlessAnswer(chunked));
      EXPECT_THAT(Run(), HasSubstr(std::string(": ") + c.bound));
      EXPECT_EQ(Status().CommittedManyVersion, ManyVersion());
      ExpectNoScratch();
    }
  }
}

// An all-differences archive cut off or not an archive is never kept under its name.
TEST_F(ManyVersionGatherTest, ABrokenAllDifferencesArchiveIsNotKept) {
  const std::string archive = parent.Archive({{"__diffsite_" + sha1 + "_to_" + sha1, "d"}});
  FakeReply cut = FakeReply::Answer(200, "OK", archive);
  cut.resetAfter = cut.bytes.size() - archive.size() / 2;
  const FakeReply replies[] = {cut, FakeReply::Answer(200, "OK", "not an archive")};
  // The retries of the cut transfer wait on the standing clock: each wait of this thread passes.
  const std::thread::id self = std::this_thread::get_id();
  clock.OnWait([this, self](std::size_t waits) {
    if (std::this_thread::get_id() == self) {
      clock.Advance(clock.WaitLengths().at(waits - 1));
    }
  });
  for (const FakeReply& reply : replies) {
    parent.Answer("/site/mv__alldiffs", reply);
    EXPECT_EQ(Run(), "Gather successful.");
    for (const std::string& name : Names(Lists())) {
      EXPECT_FALSE(name.starts_with("__alldiffs_")) << name;
      EXPECT_FALSE(name.starts_with("tarvok")) << name;
    }
    // The same version again: a repair of a folder that is gone.
    fs::remove_all(ManyFolder());
    Queue(ExpectedSiteVersion::CRC(1900064949), true);
  }
}

// The many-version full site is read as the integral one: only listed, checked files reach the
// version and the gather cache, which children fetch from, and the archive the relay serves is
// built from them.
TEST_F(ManyVersionGatherTest, OnlyListedFilesOfTheFullSiteReachTheGatherCache) {
  FakeSiteFiles grown = kFiles47;
  grown.back().second += "<script>planted</script>";
  parent.Serve("/site/mv__fullsite", parent.Archive(grown));
  EXPECT_EQ(Run(), "Gather successful.");
  EXPECT_EQ(Entries(Lists("__fullsite_" + sha1)),
            (std::map<std::string, std::string>(kFiles47.begin(), kFiles47.end())));
  EXPECT_THAT(Names(ManyFolder()), UnorderedElementsAre("a.txt", "b.txt", "c.txt", "__sdirlistc",
                                                        "__sdirlist", "__fullsite", "__alldiffs"));
  EXPECT_EQ(ReadFile(ManyFolder() + "/__sdirlist"), singleSigned);
  std::set<std::string> listed;
  for (const auto& [name, bytes] : kFiles47) {
    listed.insert(bytes);
  }
  const std::string cache = options.GetGatherCacheFolder().Text().StdString();
  ASSERT_FALSE(Names(cache).empty());
  for (const std::string& name : Names(cache)) {
    EXPECT_EQ(listed.count(ReadFile(cache + "/" + name)), 1u) << name;
  }
  ExpectNoScratch();
}

// The next many-version of the same files takes them from the gather cache: no full-site archive is
// asked for, and the folder and its "__fullsite" are whole. A cached file of other bytes is never
// taken: that gather fetches the full site again and still serves the listed bytes.
struct WarmManyVersionGatherTest : ManyVersionGatherTest {
  // Gathers 1,2 (filling the cache), runs `between`, gathers 1,2,3 of the same files and answers
  // the paths the second gather asked for.
  std::vector<std::string> GatherTwice(const std::function<void()>& between) {
    EXPECT_EQ(Run(), "Gather successful.");
    between();
    many.sourceVersions = "1,2,3";
    ServeManyDirectory();
    Queue(ExpectedSiteVersion::CRC(ManyVersionCRC(ManyVersion{1, 2, 3})));
    const std::size_t asked = parent.RequestedPaths().size();
    EXPECT_EQ(Run(), "Gather successful.");
    const std::vector<std::string> paths = parent.RequestedPaths();
    return {paths.begin() + static_cast<std::ptrdiff_t>(asked), paths.end()};
  }
  void ExpectWholeFolder() {
    const std::string folder = SiteFolder("manymirror_" + std::to_string(siteID) + "_5_" +
                                          std::to_string(ManyVersionCRC(ManyVersion{1, 2, 3})));
    for (const auto& [name, bytes] : kFiles47) {
      EXPECT_EQ(ReadFile(folder + "/" + name), bytes) << name;
    }
    EXPECT_EQ(Entries(folder + "/__fullsite"),
              (std::map<std::string, std::string>(kFiles47.begin(), kFiles47.end())));
    ExpectNoScratch();
  }
};

// The parent serves every all-differences archive: the warm gather asks for nothing but the
// directory and the single list.
TEST_F(WarmManyVersionGatherTest, TheCacheHoldingEveryFileFetchesNothingElse) {
  parent.Serve("/site/mv__alldiffs",
               parent.Archive({{"__diffsite_" + sha1 + "_to_" + sha1, std::string(65536, 'd')}}));
  parent.Serve("/site/single/__alldiffs", parent.Archive({}));
  const std::vector<std::string> asked = GatherTwice([] {});
  EXPECT_THAT(asked, ElementsAre("/p/gather", "/site/single/__sdirlistc"));
  ExpectWholeFolder();
}

TEST_F(WarmManyVersionGatherTest, ACachedFileOfOtherBytesIsNeverTaken) {
  const std::vector<std::string> asked = GatherTwice([this] {
    // Another file under the cached name: the served version keeps its own bytes.
    const std::string cached = options.GetGatherCacheFolder().Text().StdString() + "/" +
                               SHA256HexForTest("alpha 47") + ".sha256";
    ASSERT_TRUE(fs::exists(cached));
    fs::remove(cached);
    WriteFile(cached, "alpha 4X");
  });
  EXPECT_EQ(Count(asked, "/site/single/"), 0u);
  EXPECT_EQ(Count(asked, "/site/mv__fullsite"), 1u);
  ExpectWholeFolder();
}
