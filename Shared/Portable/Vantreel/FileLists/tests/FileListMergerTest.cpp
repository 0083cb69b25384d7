/*
 * Checks how several file lists merge into one, and the list and header types that carry the
 * result. Merge feeds each list to the merger as headers, entries and an end call, and only Finish
 * passes the merged list through the maker into an STDFileList. The expected results rest on two
 * relations between versions: which sources come later, and which sources cover an entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSet.h"
#include "Shared/Portable/Vantreel/FileLists/FileListMerger.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileListMaker.h"
#include "tests/fakes/FileLists/FileListTestSupport.h"

namespace {

// The size serves as a label in several tests: it tells which of two entries with the same name
// was kept.
FileListEntry Entry(const std::string& name, const ManyVersion& modification,
                    const ManyVersion& creation = ManyVersion(), std::uint64_t size = 0,
                    const char* kind = kFileEntryKind) {
  return FileListEntry(kind, "http://s/" + name, name, 0, size, {}, creation, modification, "");
}

struct List {
  std::uint32_t version;
  ManyVersion sources;
  std::vector<FileListEntry> entries;
};

// The lists merged into a list of client files.
STDFileList Merge(const std::vector<List>& lists) {
  FileListMerger merger;
  merger.Reset();
  for (const List& list : lists) {
    FileListHeaderSet headers;
    headers.version = list.version;
    headers.sourceVersions = list.sources;
    merger.OnListHeaders(headers);
    // The loop copies each entry because the lists are const, while OnEntry takes an entry it may
    // move from.
    for (FileListEntry entry : list.entries) {
      merger.OnEntry(std::move(entry));
    }
    merger.OnListEnd();
  }
  STDFileList merged(true);
  STDFileListMaker maker(merged, 0, nullptr);
  merger.Finish(maker);
  return merged;
}

// Sources 5 cover "b", "A" and "c", which come out in name order. "x" was modified at 6, beyond
// the sources, and is dropped. "d" goes as well: its creation version 3 is later than its
// modification version 2.
TEST(FileListMergerTest, SortsOneListAndDropsWhatItsSourcesDoNotCover) {
  const STDFileList list =
      Merge({{3,
              ManyVersion{5},
              {Entry("b", ManyVersion{5}, ManyVersion{4}), Entry("A", ManyVersion{1}),
               Entry("c", ManyVersion{5}), Entry("x", ManyVersion{6}),
               Entry("d", ManyVersion{2}, ManyVersion{3})}}});
  EXPECT_EQ(list.Version(), 3u);
  EXPECT_EQ(Names(list), "A b c");
}

// A name in both lists keeps the earlier entry (size 1) or the later one (size 2) by which list's
// sources cover whose modification versions; the later list is "newer" when its sources do not
// come before the earlier ones'.
TEST(FileListMergerTest, ChoosesBetweenEntriesOfTheSameName) {
  // Order compares the numbers from the left, so 2 comes after 1,5; covering needs every position,
  // so 2 does not cover 1,5. In the first case the later list is therefore newer and gives version
  // 2, yet the earlier entry stays. In the fifth the later list is older, but its sources 1,1
  // alone cover both entries, so its entry wins while the version stays 1.
  const struct {
    const char* name;
    ManyVersion first, second, earlier, later;
    std::uint64_t kept;
    std::uint32_t version;
  } cases[] = {
      {"newer, earlier sources cover the later entry, not the reverse", ManyVersion{1, 5},
       ManyVersion{2}, ManyVersion{1, 5}, ManyVersion{1}, 1, 2},
      {"newer, later entry beyond the earlier sources", ManyVersion{1}, ManyVersion{1, 1},
       ManyVersion{1}, ManyVersion{1, 1}, 2, 2},
      {"newer, both sources cover both", ManyVersion{1}, ManyVersion{1, 1}, ManyVersion{1},
       ManyVersion{1}, 2, 2},
      {"older, later sources do not cover the earlier entry", ManyVersion{2}, ManyVersion{1, 5},
       ManyVersion{2}, ManyVersion{1, 5}, 1, 1},
      {"older, only the later sources cover both", ManyVersion{2}, ManyVersion{1, 1},
       ManyVersion{1}, ManyVersion{1, 1}, 2, 1},
      {"older, both sources cover both", ManyVersion{2}, ManyVersion{1, 1}, ManyVersion{1},
       ManyVersion{1}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "F" and "f" differ in case, so a single remaining entry also shows that names are matched
    // ignoring case.
    const STDFileList list = Merge({{1, c.first, {Entry("F", c.earlier, {}, 1)}},
                                    {2, c.second, {Entry("f", c.later, {}, 2)}}});
    // ASSERT leaves the test on a wrong count, so the index below never meets an empty list.
    ASSERT_EQ(list.Entries().size(), 1u);
    EXPECT_EQ(list.Entries()[0].size, c.kept);
    EXPECT_EQ(list.Version(), c.version);
    EXPECT_EQ(list.SourceVersions(), ManyVersionMax(c.first, c.second));
  }
}

TEST(FileListMergerTest, KeepsNamesOfOneListUnlessTheOtherSourcesAreNewer) {
  const STDFileList list = Merge({
      {1,
       ManyVersion{1},
       {Entry("f", ManyVersion{1}), Entry("g", ManyVersion{1}), Entry("k", ManyVersion{1})}},
      {2, ManyVersion{1, 1}, {Entry("f", ManyVersion{1, 1}), Entry("h", ManyVersion{0, 1})}},
      // Sources 2 are newer than "f" (1,1) and "h" (0,1) but not newer than a new name at 1,1.
      {3, ManyVersion{0, 2}, {Entry("j", ManyVersion{0, 2}), Entry("i", ManyVersion{0, 1})}},
  });
  // The second list's sources 1,1 make "g" and "k" (1) obsolete; the third list's sources 0,2 make
  // "h" (0,1) obsolete but not "f" (1,1); the earlier lists' sources 1,1 make the new "i" (0,1)
  // obsolete. The version stays the second's: 0,2 comes before 1,1.
  EXPECT_EQ(Names(list), "f j");
  EXPECT_EQ(list.Version(), 2u);
  // Sources take the larger number at each position: 1,1 and 0,2 give 1,2, even though the version
  // is not taken from the third list.
  EXPECT_EQ(list.SourceVersions(), (ManyVersion{1, 2}));
}

// The entry of kind "file" is dropped by both lists, because kinds are compared with their case.
TEST(STDFileListTest, KeepsTheKindsItWasMadeFor) {
  for (bool clientFilesOnly : {true, false}) {
    STDFileList list(clientFilesOnly);
    list.AddEntry(Entry("a", {}, {}, 0, kFileEntryKind));
    list.AddEntry(Entry("b", {}, {}, 0, kNonClientFileEntryKind));
    list.AddEntry(Entry("c", {}, {}, 0, kNonClientFilePathEntryKind));
    list.AddEntry(Entry("d", {}, {}, 0, "file"));
    EXPECT_EQ(Names(list), clientFilesOnly ? "a" : "a b c");
  }
}

// In name order (as read) or not, the first entry of the name and directory is found.
TEST(STDFileListTest, FindsEntriesByNameIgnoringCaseAndByExactDirectory) {
  // Ignoring case and directories, the names are in order, with three equal ones at 2, 3 and 4.
  // Adding them reversed clears the sorted flag, so the same lookups then run through the full
  // walk.
  const std::vector<std::string> names = {"a.txt",      "other.txt",    "sub/ReadMe.txt",
                                          "ReadMe.txt", "x/readme.TXT", "z.txt"};
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    STDFileList list(false);
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The original position is stored as the size, so the expected numbers are the same in both
      // rounds.
      const std::size_t index = reversed ? names.size() - 1 - i : i;  // its size
      list.AddEntry(Entry(names[index], {}, {}, index, kNonClientFilePathEntryKind));
    }
    const auto sizeOf = [&](const char* name, const char* directory) -> int {
      const FileListEntry* found = list.FindEntry(name, directory);
      return found == nullptr ? -1 : static_cast<int>(found->size);
    };
    // In the sorted round the binary search lands on entry 2, in "sub/", and the walk goes on to
    // entry 3, whose directory is empty.
    EXPECT_EQ(sizeOf("readme.TXT", ""), 3);
    EXPECT_EQ(sizeOf("README.txt", "sub/"), 2);
    EXPECT_EQ(sizeOf("readme.txt", "x/"), 4);
    // The directory is compared byte for byte, so "Sub/" does not match "sub/".
    EXPECT_EQ(sizeOf("readme.txt", "Sub/"), -1);
    EXPECT_EQ(sizeOf("readme", ""), -1);
    EXPECT_EQ(sizeOf("a.txt", ""), 0);
    EXPECT_EQ(sizeOf("z.txt", ""), 5);
  }
}

// Character i of the difference list stands for version 10 - 1 - i, and "1" means that a
// difference exists. With "011", caller 9 meets "0" and gets nothing, while 8 and 7 meet "1" and
// get the base URL followed by their number. Caller 6 is past the three characters, and 10 and 11
// are not older than the list, so they get none.
TEST(FileListHeaderSetTest, NamesTheDifferenceFromTheCallersVersion) {
  FileListHeaderSet headers;
  headers.version = 10;
  const std::string list = "011", base = "B";
  std::copy(list.begin(), list.end(), headers.differenceListText.bytes);
  // The text fields hold raw bytes and a separate length, so the length must be set by hand after
  // each copy.
  headers.differenceListText.length = 3;
  std::copy(base.begin(), base.end(), headers.differenceBaseURLText.bytes);
  headers.differenceBaseURLText.length = 1;
  const std::pair<std::uint32_t, const char*> cases[] = {
      {9, ""}, {8, "B8"}, {7, "B7"}, {6, ""}, {0, ""}, {10, ""}, {11, ""},
  };
  for (const auto& [caller, url] : cases) {
    SCOPED_TRACE(caller);
    EXPECT_EQ(headers.DifferenceURL(caller), url);
  }
  headers.differenceBaseURLText.length = FileListHeaderSet::kTextBytes;  // full: cut, absent
  EXPECT_EQ(headers.DifferenceURL(8), "");
}

}  // namespace
