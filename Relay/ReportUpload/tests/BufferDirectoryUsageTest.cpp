#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Relay/ReportUpload/BufferDirectoryUsage.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

struct BufferDirectoryUsageTest : ::testing::Test {
  BufferDirectoryUsageTest() { std::filesystem::create_directories(Buffer()); }
  std::string Buffer(const std::string& relative = "") const {
    return scratch.Path("B") + (relative.empty() ? "" : "/" + relative);
  }
  // `count` files of `bytes` bytes each in the folder (made).
  void AddFiles(const std::string& folder, int count, std::size_t bytes,
                const std::string& prefix = "f") {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      WriteFile(folder + "/" + prefix + std::to_string(i), std::string(bytes, 'x'));
    }
  }

  ScratchDirectory scratch;
  FakeClock clock;
  ScopedClock installed{clock};
  BufferDirectoryUsage usage;
};

// A count equal to its limit is over it; a byte total equal to its limit is not.
TEST_F(BufferDirectoryUsageTest, ACountAtItsLimitIsOverAndAByteTotalAtItsLimitIsNot) {
  struct Case {
    const char* name;
    std::uint64_t maxCount, maxBytes;
    bool over;
  };
  // 4 files of 256 bytes: 1024 bytes.
  AddFiles(Buffer(), 3, 256);
  AddFiles(Buffer("sub"), 1, 256);
  const Case cases[] = {
      {"CountAtItsLimit", 4, 1 << 20, true},
      {"CountBelowItsLimit", 5, 1 << 20, false},
      {"BytesAtTheirLimit", 5, 1024, false},
      {"BytesOverTheirLimit", 5, 1023, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usage.IsDirectoryOverLimit(FileLocation(Buffer()), c.maxCount, c.maxBytes), c.over);
  }
  EXPECT_EQ(usage.FileCount(), 4u);
  EXPECT_EQ(usage.TotalBytes(), 1024u);
}

// The tree is walked at the first call and then only once the last walk is more than 5 s back:
// calls 1 s apart walk once, 6 s apart twice; between walks the counts stay as they were.
TEST_F(BufferDirectoryUsageTest, CallsWithinFiveSecondsOfAWalkUseItsCounts) {
  const FileLocation buffer(Buffer());
  EXPECT_FALSE(usage.IsDirectoryOverLimit(buffer, 1, 100));
  AddFiles(Buffer(), 1, 1);
  clock.Advance(1'000'000);
  EXPECT_FALSE(usage.IsDirectoryOverLimit(buffer, 1, 100));
  EXPECT_EQ(usage.WalksForTest(), 1u);
  clock.Advance(5'000'000);
  EXPECT_TRUE(usage.IsDirectoryOverLimit(buffer, 1, 100));
  EXPECT_EQ(usage.WalksForTest(), 2u);
}

// A second directory inside the first (the buffer and its "Temp") is counted once, one outside it
// is added; "_" files count as partial wherever they lie; a directory that does not exist counts
// nothing.
TEST_F(BufferDirectoryUsageTest, TreesAreCountedOnceWithTheirPartialFiles) {
  AddFiles(Buffer(), 2, 10);
  AddFiles(Buffer("Temp"), 2, 10, "_part");
  AddFiles(Buffer("a/b/c"), 1, 10, "_deep");
  AddFiles(scratch.Path("Other"), 3, 1);
  usage.Rescan(FileLocation(Buffer()), FileLocation(Buffer("Temp")));
  EXPECT_EQ(usage.FileCount(), 5u);
  EXPECT_EQ(usage.TotalBytes(), 50u);
  EXPECT_EQ(usage.PartialFileCount(), 3u);
  usage.Rescan(FileLocation(Buffer()), FileLocation(scratch.Path("Other")));
  EXPECT_EQ(usage.FileCount(), 8u);
  usage.Rescan(FileLocation(scratch.Path("Missing")), FileLocation());
  EXPECT_EQ(usage.FileCount(), 0u);
}

// A symbolic link to a parent folder is not entered: the walk ends and counts each file once.
TEST_F(BufferDirectoryUsageTest, ALinkToAParentIsNotEntered) {
  AddFiles(Buffer("sub"), 2, 7);
  std::filesystem::create_directory_symlink(Buffer(), Buffer("sub/up"));
  std::uint64_t files = 0, bytes = 0, partial = 0;
  CountDirectoryTree(FileLocation(Buffer()), files, bytes, partial);
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(bytes, 14u);
}

// A partial upload counts at the total in its name while its file is smaller; uploads admitted
// between two walks count on top of the last one until a walk that starts after them, which
// finds their files; an upload that would pass the limit with them is not admitted.
TEST_F(BufferDirectoryUsageTest, PartialUploadsCountAtTheirDeclaredTotals) {
  const FileLocation buffer(Buffer());
  const FileLocation temporary(Buffer("Temp"));
  AddFiles(Buffer("Temp"), 1, 5, "_abc.100");  // "_abc.1000": 5 bytes of 1000
  WriteFile(Buffer("Temp/_def.x"), "12");      // no total: its size
  EXPECT_TRUE(usage.TryAdmit(buffer, temporary, 10, 1500, 400));
  EXPECT_EQ(usage.TotalBytes(), 1402u);
  EXPECT_FALSE(usage.TryAdmit(buffer, temporary, 10, 1500, 99));
  EXPECT_TRUE(usage.TryAdmit(buffer, temporary, 10, 1500, 98));
  EXPECT_TRUE(usage.IsOverLimit(buffer, temporary, 10, 1499));
  EXPECT_EQ(usage.WalksForTest(), 1u);

  // The next walk finds the two admitted uploads' files and counts them once.
  WriteFile(Buffer("Temp/_ghi.400"), "");
  WriteFile(Buffer("Temp/_jkl.98"), "1");
  clock.Advance(6'000'000);
  EXPECT_FALSE(usage.IsOverLimit(buffer, temporary, 10, 1500));
  EXPECT_EQ(usage.WalksForTest(), 2u);
  EXPECT_EQ(usage.TotalBytes(), 1500u);
  EXPECT_EQ(usage.PartialFileCount(), 4u);
  EXPECT_FALSE(usage.TryAdmit(buffer, temporary, 4, 1000000, 1));  // the count limit
}

}  // namespace
