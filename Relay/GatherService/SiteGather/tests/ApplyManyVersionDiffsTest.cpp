#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Relay/GatherService/Masthead/MastheadRegistry.h"
#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/GatherService/SiteGather/ProcessSiteGather.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/ArchiveWriter.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Relay/CountedVolume.h"
#include "tests/fakes/Relay/GatherStateFixture.h"
#include "tests/fakes/Relay/SignedSiteListSupport.h"

namespace {

using ::testing::ElementsAre;

using Files = std::map<std::string, std::string>;

OpenSSLHashValue SHA256Of(const std::string& bytes) {
  return HashValueFromHexAndName(UText<UTF8>(SHA256HexForTest(bytes)), "sha256");
}

FileListEntry EntryFor(const std::string& name, std::vector<OpenSSLHashValue> digests,
                       const std::string& url = "") {
  return FileListEntry("FILE", UText<UTF8>(url.empty() ? "http://site/" + name : url),
                       UText<UTF8>(name), 0, 1, std::move(digests), ManyVersion(), ManyVersion(),
                       "");
}

// A gather of a many-version site whose new folder is "new" in the mirror root; the requester is
// never called.
struct ApplyManyVersionDiffsTest : GatherStateFixture {
  // The mastheads that the gathers' lookups read.
  MastheadRegistry mastheads{revocations};
  // The volume's free space as the gather reads it: the real one unless a test says otherwise.
  VolumeSpaceRead volume = &ReadVolumeSpace;
  VolumeRoom room{[this](const FileLocation& location) { return volume(location); }};
  HTTPRequester requester;
  Event stop;
  GatherRequest request;
  std::unique_ptr<ProcessSiteGather> gather;
  STDFileList base{true};
  STDFileList target{true};

  void SetUp() override {
    GatherStateFixture::SetUp();
    gather = std::make_unique<ProcessSiteGather>(request, options, stop, *state, requester,
                                                 mastheads, room);
    gather->SetSiteFolder(FileLocation(UText<UTF8>(SiteFolder("new"))));
    std::filesystem::create_directories(SiteFolder("new"));
  }
  std::string Cache(const std::string& name) {
    return gather->GatherCacheFolder().Text().StdString() + "/" + name;
  }
  std::string New(const std::string& name) { return ReadFile(SiteFolder("new/" + name)); }
  FileLocation Archive(const Files& files) {
    const FileLocation archive = scratch.Location("archive");
    WindowsPlatform::FileWritingPath file(archive,
                                          WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
    WriteRoom::Uncounted room;
    ArchiveWriter writer(file, false, false, room);
    for (const auto& [name, bytes] : files) {
      DataReceiver& content = writer.BeginFile(UText<UTF8>(name), 0, bytes.size());
      content.Write(bytes.data(), bytes.data() + bytes.size());
    }
    writer.Finish();
    file.Close();
    return archive;
  }
  bool Apply(const Files& files) {
    const bool complete = gather->ApplyManyVersionDiffs(Archive(files), base, target);
    ExpectNoScratchLeft();
    return complete;
  }
  void ExpectNoScratchLeft() {
    for (const auto& item : std::filesystem::directory_iterator(
             options.GetUnpackDirectoryPath().Text().StdString())) {
      EXPECT_FALSE(item.path().filename().string().starts_with("temp")) << item.path();
    }
  }
};

TEST_F(ApplyManyVersionDiffsTest, FilesComeFromTheCacheTheWholeFileOrTheDifference) {
  // Cached: copied as they are, even when the cache holds wrong bytes.
  WriteFile(Cache("cached.txt"), "wrong but cached");
  target.AddEntry(EntryFor("cached.txt", {SHA256Of("cached")}));
  // A good whole file without base entry.
  target.AddEntry(EntryFor("whole.txt", {SHA256Of("whole")}));
  // A bad whole file whose difference against the cached base works.
  WriteFile(Cache(SHA256HexForTest("abcdefgh") + ".sha256"), "abcdefgh");
  base.AddEntry(EntryFor("B.TXT", {SHA256Of("abcdefgh")}));
  target.AddEntry(EntryFor("b.txt", {SHA256Of("abcdegh")}));
  // Neither: reported, and the entries after it are still placed.
  target.AddEntry(EntryFor("c.txt", {SHA256Of("c")}));
  // Stored under the URL's decoded file name.
  target.AddEntry(EntryFor("d.txt", {SHA256Of("d")}, "http://site/dir/a%20b.txt"));
  // A URL without a file name would name the folder itself: never placed.
  target.AddEntry(EntryFor("e.txt", {SHA256Of("e")}, "http://site/dir/"));

  ClearLog();
  EXPECT_FALSE(Apply({{"whole.txt", "whole"},
                      {"b.txt", "bad"},
                      {"__dif_b.txt", std::string("\x41\x05\x21\x01\x41\x02", 6)},
                      {"c.txt", "not c"},
                      {"d.txt", "d"},
                      {"e.txt", "e"}}));

  EXPECT_EQ(New("cached.txt"), "wrong but cached");
  EXPECT_EQ(New("whole.txt"), "whole");
  EXPECT_EQ(ReadFile(Cache("whole.txt")), "whole");
  EXPECT_EQ(New("b.txt"), "abcdegh");
  EXPECT_EQ(ReadFile(Cache("b.txt")), "abcdegh");
  EXPECT_FALSE(std::filesystem::exists(SiteFolder("new/c.txt")));
  EXPECT_EQ(New("a b.txt"), "d");
  const std::string archive = "\" in diffsite \"" + scratch.Path("archive") + "\"";
  EXPECT_THAT(Lines("Unable to find file", "critical"),
              ElementsAre("Unable to find file \"" + SiteFolder("new/c.txt") + archive,
                          "Unable to find file \"" + SiteFolder("new") + archive));
  EXPECT_TRUE(std::filesystem::is_directory(SiteFolder("new")));
}

// The many-version road parses differences as the integral one does: an operand above 2^31 - 1 is
// refused, even where the rest of the difference would rebuild the listed bytes.
TEST_F(ApplyManyVersionDiffsTest, AnOperandAboveTheBoundIsRefused) {
  WriteFile(Cache(SHA256HexForTest("abcdefgh") + ".sha256"), "abcdefgh");
  base.AddEntry(EntryFor("b.txt", {SHA256Of("abcdefgh")}));
  target.AddEntry(EntryFor("b.txt", {SHA256Of("xyz")}));
  const struct {
    const char* name;
    std::string skip;  // a skip of the base with a 4-byte operand
    bool placed;
  } kCases[] = {
      // First: a placed file is also cached, and the cache would answer the next case.
      {"AboveTheBound", std::string("\x24\x00\x00\x00\x80", 5), false},
      {"AtTheBound", std::string("\x24\xff\xff\xff\x7f", 5), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(SiteFolder("new/b.txt"));
    ClearLog();
    EXPECT_EQ(Apply({{"__dif_b.txt", c.skip + std::string("\x11\x03xyz", 5)}}), c.placed);
    EXPECT_EQ(std::filesystem::exists(SiteFolder("new/b.txt")), c.placed);
    EXPECT_EQ(Lines("Unable to find file", "critical").size(), c.placed ? 0u : 1u);
  }
}

TEST_F(ApplyManyVersionDiffsTest, AllCachedIsCompleteAndALaterCallReplaces) {
  WriteFile(Cache("a.txt"), "first");
  target.AddEntry(EntryFor("a.txt", {SHA256Of("first")}));
  EXPECT_TRUE(Apply({}));
  EXPECT_EQ(New("a.txt"), "first");
  WriteFile(Cache("a.txt"), "second");
  EXPECT_TRUE(Apply({}));
  EXPECT_EQ(New("a.txt"), "second");
}

TEST_F(ApplyManyVersionDiffsTest, AnUncachedEntryNeedsAnAllowedHash) {
  target.AddEntry(EntryFor(
      "a.txt", {HashValueFromHexAndName(UText<UTF8>(std::string(32, 'a')), "md5"),
                HashValueFromHexAndName(UText<UTF8>(std::string(128, 'b')), "sha512")}));
  EXPECT_THROW(Apply({{"a.txt", "a"}}), NoValidHashAlgorithm);
  ExpectNoScratchLeft();
}

// Only the target list's names and their differences become files: an archive of more entries
// than those is refused before anything is placed.
TEST_F(ApplyManyVersionDiffsTest, AnArchiveOfMoreEntriesThanTheNamesIsRefused) {
  target.AddEntry(EntryFor("a.txt", {SHA256Of("a")}));
  EXPECT_THROW(Apply({{"a.txt", "a"}, {"planted1", "p"}, {"planted2", "p"}}),
               TooManyArchiveEntries);
  EXPECT_TRUE(std::filesystem::is_empty(SiteFolder("new")));
  EXPECT_TRUE(Apply({{"a.txt", "a"}, {"planted", "p"}}));
  EXPECT_EQ(New("a.txt"), "a");
  EXPECT_FALSE(std::filesystem::exists(SiteFolder("new/planted")));
}

// The copies of the many-version road take room too: a cached file larger than what is left above
// the margin is refused with the margin's reason, and nothing of it reaches the version.
TEST_F(ApplyManyVersionDiffsTest, ACopyPastTheMarginIsRefused) {
  const std::string big(6u << 20, 'c');
  WriteFile(Cache("big.txt"), big);
  target.AddEntry(EntryFor("big.txt", {SHA256Of(big)}));
  CountedVolume disk({scratch.Path()}, 1ull << 30, FreeSpaceMargin(1ull << 30) + (4u << 20));
  volume = disk.Reading();
  try {
    Apply({});
    ADD_FAILURE() << "the copy was not refused";
  } catch (const GatherAnswerTooLarge& refused) {
    EXPECT_THAT(refused.Message().StdString(),
                ::testing::HasSubstr(" would keep less than its free-space margin"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(SiteFolder("new")));
  EXPECT_GE(disk.LowestFreeBytes(), disk.Margin());
  EXPECT_EQ(room.PromisedBytes(), 0u);
  volume = &ReadVolumeSpace;
}

TEST_F(ApplyManyVersionDiffsTest, AnArchiveAboveTheLimitPlacesNothing) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "GatherService",
                                       "ExtractLimitMB", "1"));
  const std::string big(3'000'000, 'z');
  target.AddEntry(EntryFor("small.txt", {SHA256Of("s")}));
  target.AddEntry(EntryFor("big.txt", {SHA256Of(big)}));
  EXPECT_THROW(Apply({{"small.txt", "s"}, {"big.txt", big}}), UntrustedByteLimitExceeded);
  EXPECT_TRUE(std::filesystem::is_empty(SiteFolder("new")));
  ExpectNoScratchLeft();
}

}  // namespace
