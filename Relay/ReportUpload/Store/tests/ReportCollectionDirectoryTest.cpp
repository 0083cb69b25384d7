/*
 * Checks how ReportCollectionDirectory hands out report names, which are 16-digit hexadecimal
 * numbers taken from a counter. Scanning a directory moves the counter past the largest number
 * found there, and each NextLocation then takes the following one. The tests cover which existing
 * names count, how scans of several directories combine, and that threads sharing one counter get
 * no name twice.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ReportUpload/Store/ReportCollectionDirectory.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// The name part of the next location.
std::string NextName(ReportCollectionDirectory& directory) {
  return directory.NextLocation().NameText().Text().StdString();
}

// One row: what the directory holds before the scan, and the first name expected after it.
struct ScanCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> directories;
  const char* next;
};

// What a fresh directory's first name is, after the scan of what it holds.
TEST(ReportCollectionDirectoryTest, FirstNameIsAboveEveryParsedName) {
  // In MixedNames, ff beats 1a, while "zz" and "Debug" are not hexadecimal, so the next is 100.
  // Subdirectories count like files: "abc" gives abd. "20.ff.tmp" is read as 20, giving 21. A name
  // of 17 digits does not fit 64 bits and is passed over, leaving 5 as the largest. Adding one to
  // the largest 64-bit value wraps to zero, so that directory starts at 1 like an empty one.
  const ScanCase cases[] = {
      {"Empty", {}, {}, "0000000000000001"},
      {"MixedNames", {"00000000000000ff", "1a.tmp", "zz"}, {"Debug"}, "0000000000000100"},
      {"OnlyASubDirectory", {}, {"abc"}, "0000000000000abd"},
      {"CutAtTheFirstDot", {"20.ff.tmp", "3"}, {}, "0000000000000021"},
      {"SeventeenDigitsIgnored", {"10000000000000000", "5"}, {}, "0000000000000006"},
      {"LargestNameWrapsToNothing", {"ffffffffffffffff"}, {}, "0000000000000001"},
      {"UpperCaseDigits", {"0A"}, {}, "000000000000000b"},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory scratch;
    std::filesystem::create_directory(scratch.Path("buffer"));
    for (const std::string& file : c.files) {
      WriteFile(scratch.Path("buffer/" + file), "x");
    }
    for (const std::string& directory : c.directories) {
      std::filesystem::create_directory(scratch.Path("buffer/" + directory));
    }
    ReportCollectionDirectory directory(scratch.Location("buffer"));
    EXPECT_EQ(directory.NextLocation().Text().StdString(), scratch.Path("buffer/") + c.next);
  }
}

// A directory that does not exist is treated as empty, not as an error.
TEST(ReportCollectionDirectoryTest, MissingDirectoryStartsAtOne) {
  const ScratchDirectory scratch;
  ReportCollectionDirectory directory(scratch.Location("absent"));
  EXPECT_EQ(NextName(directory), "0000000000000001");
  EXPECT_EQ(NextName(directory), "0000000000000002");
}

// A carbon copy directory shares the names: a later scan raises the counter but never lowers it.
TEST(ReportCollectionDirectoryTest, LaterScanOnlyRaisesTheCounter) {
  const ScratchDirectory scratch;
  std::filesystem::create_directory(scratch.Path("buffer"));
  std::filesystem::create_directory(scratch.Path("copies"));
  std::filesystem::create_directory(scratch.Path("older"));
  WriteFile(scratch.Path("buffer/0000000000000005"), "x");
  WriteFile(scratch.Path("copies/0000000000000010"), "x");
  WriteFile(scratch.Path("older/0000000000000002"), "x");
  ReportCollectionDirectory directory(scratch.Location("buffer"));
  // The counter stands at 5 after construction; this scan lifts it to hexadecimal 10, and the
  // next, finding only 2, leaves it there.
  directory.ScanExisting(scratch.Location("copies"));
  directory.ScanExisting(scratch.Location("older"));
  EXPECT_EQ(NextName(directory), "0000000000000011");
}

TEST(ReportCollectionDirectoryTest, ThreadsGetDistinctConsecutiveNames) {
  const ScratchDirectory scratch;
  ReportCollectionDirectory directory(scratch.Location("buffer"));
  constexpr int kThreads = 8;
  constexpr int kNamesEach = 1000;
  // Sized before the threads start, and each thread appends to its own element, so the directory's
  // counter is the only thing they contend for.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int index = 0; index < kThreads; ++index) {
    threads.emplace_back([&directory, &names, index] {
      for (int count = 0; count < kNamesEach; ++count) {
        names[index].push_back(NextName(directory));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::set<std::string> all;
  for (const std::vector<std::string>& list : names) {
    all.insert(list.begin(), list.end());
  }
  // A duplicate would shrink the set below 8 x 1,000. Names of equal width sort in numeric order,
  // so 8,000 distinct names from 1 to 8,000 leave no room for a gap.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kNamesEach));
  EXPECT_EQ(*all.begin(), "0000000000000001");
  EXPECT_EQ(*all.rbegin(), "0000000000001f40");  // 8,000: no gap, no repeat
}

}  // namespace
