#include "Relay/GatherService/SiteGather/ListedEntrySelector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An entry of `name` at the URL (http://site/ and the name when empty) with the size.
FileListEntry EntryFor(const std::string& name, std::uint64_t size, const std::string& url = "") {
  return FileListEntry("FILE", UText<UTF8>(url.empty() ? "http://site/" + name : url),
                       UText<UTF8>(name), 0, size, {}, ManyVersion(), ManyVersion(), "");
}

constexpr std::uint64_t kReadPast = ArchiveEntrySelector::kReadPast;

struct ListedEntrySelectorTest : ::testing::Test {
  const std::string target = "/unpack/t";
  STDFileList list{true};

  // A full site of "a.txt" (5 bytes), "sub/b.txt" and "sub/deep/c.txt" (by their URLs), and
  // entries that name no file of their own: a reserved name and a URL of a folder.
  void SetUp() override {
    list.AddEntry(EntryFor("a.txt", 5));
    list.AddEntry(EntryFor("b.txt", 6, "http://site/sub%2Fb.txt"));
    list.AddEntry(EntryFor("c.txt", 1, "http://site/x/sub%2Fdeep%2Fc.txt"));
    list.AddEntry(EntryFor("__sdirlist", 7));
    list.AddEntry(EntryFor("dir", 1, "http://site/dir/"));
  }
  FileLocation At(const std::string& name) const {
    return FileLocation(UText<UTF8>(target + name));
  }
};

// Only the listed files, where the copy looks for them, are made, each up to its listed size; the
// archive may hold them and their folders, no more.
TEST_F(ListedEntrySelectorTest, AFullSiteChoosesTheListedFilesUpToTheirSizes) {
  ListedEntrySelector selector(list, ListedEntrySelector::Kind::kFullSite);
  EXPECT_EQ(selector.StartExtraction(FileLocation(UText<UTF8>(target))), 5u);
  const struct {
    const char* name;
    bool directory;
    std::uint64_t size;
    std::uint64_t made;
  } cases[] = {
      {"/a.txt", false, 5, 5},
      {"/a.txt", false, 100'000, 5},
      {"/a.txt", false, 2, 2},
      {"/sub/b.txt", false, 6, 6},
      {"/sub/deep/c.txt", false, 1, 1},
      {"/b.txt", false, 6, kReadPast},
      {"/sub", true, 0, kReadPast},
      {"/evil.html", false, 8, kReadPast},
      {"/__sdirlist", false, 7, kReadPast},
      {"/dir", false, 1, kReadPast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selector.BytesToMake(At(c.name), c.directory, c.size), c.made);
  }
}

// The parent's archive may be kept only when it held the listed files and nothing else: anything
// read past, cut or made twice, or a directory entry, tells that it held more.
TEST_F(ListedEntrySelectorTest, OnlyAnArchiveOfTheChosenFilesAloneHeldOnlyThem) {
  struct Made {
    const char* name;
    bool directory;
    std::uint64_t size;
  };
  const struct {
    const char* name;
    std::vector<Made> entries;
    bool onlyChosen;
  } cases[] = {
      {"EachOnce",
       {{"/sub/b.txt", false, 6}, {"/a.txt", false, 5}, {"/sub/deep/c.txt", false, 1}},
       true},
      {"AShortOne", {{"/a.txt", false, 4}}, true},
      {"AnUnlistedOne", {{"/a.txt", false, 5}, {"/evil.html", false, 8}}, false},
      {"AGrownOne", {{"/a.txt", false, 6}}, false},
      {"ATwice", {{"/a.txt", false, 5}, {"/a.txt", false, 5}}, false},
      {"AFolderEntry", {{"/sub", true, 0}, {"/sub/b.txt", false, 6}}, false},
  };
  ListedEntrySelector selector(list, ListedEntrySelector::Kind::kFullSite);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each extraction starts the record over.
    selector.StartExtraction(FileLocation(UText<UTF8>(target)));
    for (const Made& entry : c.entries) {
      selector.BytesToMake(At(entry.name), entry.directory, entry.size);
    }
    EXPECT_EQ(selector.HeldOnlyChosenFiles(), c.onlyChosen);
  }
}

// A many-version difference archive names its files by the list's names: each whole file and its
// difference are made whole, their hashes judge them.
TEST_F(ListedEntrySelectorTest, ADifferenceArchiveChoosesTheNamesAndTheirDifferences) {
  STDFileList names(true);
  names.AddEntry(EntryFor("a.txt", 5));
  names.AddEntry(EntryFor("b.txt", 5, "http://site/other.txt"));
  ListedEntrySelector selector(names, ListedEntrySelector::Kind::kDifferences);
  EXPECT_EQ(selector.StartExtraction(FileLocation(UText<UTF8>(target))), 4u);
  EXPECT_EQ(selector.BytesToMake(At("/a.txt"), false, 100), 100u);
  EXPECT_EQ(selector.BytesToMake(At("/__dif_b.txt"), false, 7), 7u);
  EXPECT_EQ(selector.BytesToMake(At("/other.txt"), false, 5), kReadPast);
  EXPECT_EQ(selector.BytesToMake(At("/__dif_c.txt"), false, 5), kReadPast);
}

}  // namespace
