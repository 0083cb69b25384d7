#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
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

// A request's reservation counts on top of every walk while it lives, and once it ended until a
// walk that starts later; a new one, or a growth, is refused once it would pass either limit.
// Each request comes from an address of its own and has written its whole body.
TEST_F(BufferDirectoryUsageTest, ReservationsCountUntilAWalkAfterTheirEnd) {
  const FileLocation tree(Buffer("tree"));
  const FileLocation flat(Buffer());
  int clients = 0;
  const auto reserve = [&](std::uint64_t bytes) {
    const IPAddress client = IPAddress::Parse(
        UText<UTF8>(std::string("127.0.0.") + std::to_string(2 + clients++)));
    std::optional<BufferDirectoryUsage::Reservation> room =
        usage.TryReserve(tree, flat, 5, 1000, bytes, client);
    if (room && room->Bytes() < bytes) {
      EXPECT_TRUE(room->TryGrow(0, bytes - room->Bytes()));
    }
    return room;
  };
  AddFiles(Buffer("tree"), 1, 100);
  std::optional<BufferDirectoryUsage::Reservation> first = reserve(400);
  ASSERT_TRUE(first);
  EXPECT_FALSE(reserve(501));
  std::optional<BufferDirectoryUsage::Reservation> second = reserve(500);
  ASSERT_TRUE(second);  // exactly the limit
  EXPECT_FALSE(reserve(1));
  EXPECT_FALSE(second->TryGrow(0, 1));

  // A walk while both are under way: nothing of them on disk yet, and still counted.
  clock.Advance(6'000'000);
  EXPECT_FALSE(reserve(1));
  EXPECT_EQ(usage.WalksForTest(), 2u);
  first.reset();  // ended: its report lies in the flat folder, unseen by the last walk
  AddFiles(Buffer(), 1, 400);
  EXPECT_FALSE(reserve(1));
  clock.Advance(6'000'000);  // this walk finds its file instead
  EXPECT_FALSE(reserve(1));
  EXPECT_EQ(usage.TotalBytes(), 1000u);
  second.reset();
  clock.Advance(6'000'000);  // its report never came: the walk frees its bytes
  std::optional<BufferDirectoryUsage::Reservation> third = reserve(500);
  ASSERT_TRUE(third);
  EXPECT_EQ(usage.FileCount(), 3u);
  // Files: two more fit the count limit of 5, a third does not.
  EXPECT_TRUE(third->TryGrow(2, 0));
  EXPECT_FALSE(third->TryGrow(1, 0));
  EXPECT_FALSE(reserve(0));
}

// A request is let in by its declared size but holds from the start only what its address's
// share (a quarter of the bytes limit, for all its requests together) leaves it; the rest it
// holds as it writes it. So requests that send slowly keep at most a quarter from other clients,
// and a share given back serves the address's next request.
TEST_F(BufferDirectoryUsageTest, AnAddressHoldsAQuarterOfTheBytesAheadOfItsWrites) {
  const FileLocation tree(Buffer("tree"));
  const FileLocation flat(Buffer());
  const IPAddress slow = IPAddress::Parse(UText<UTF8>("127.0.0.3"));
  const IPAddress other = IPAddress::Parse(UText<UTF8>("::1"));
  std::optional<BufferDirectoryUsage::Reservation> first =
      usage.TryReserve(tree, flat, 10, 1000, 900, slow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Bytes(), 250u);
  std::optional<BufferDirectoryUsage::Reservation> second =
      usage.TryReserve(tree, flat, 10, 1000, 700, slow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Bytes(), 0u);
  EXPECT_FALSE(usage.TryReserve(tree, flat, 10, 1000, 751, other));  // declared: too much
  std::optional<BufferDirectoryUsage::Reservation> third =
      usage.TryReserve(tree, flat, 10, 1000, 700, other);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Bytes(), 250u);
  EXPECT_TRUE(third->TryGrow(0, 450));  // written whole: 950 held in all
  EXPECT_TRUE(second->TryGrow(0, 50));
  EXPECT_FALSE(second->TryGrow(0, 1));  // the slow ones' bodies no longer fit
  EXPECT_FALSE(first->TryGrow(0, 1));
  first.reset();
  EXPECT_FALSE(usage.TryReserve(tree, flat, 10, 1000, 100, slow));  // the first counts until a walk
  clock.Advance(6'000'000);
  std::optional<BufferDirectoryUsage::Reservation> fourth =
      usage.TryReserve(tree, flat, 10, 1000, 250, slow);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->Bytes(), 250u);  // the first's share is free again
}

// A walk for reservations counts the tree and only the files directly in the flat folder, that
// folder first: a file moved meanwhile from there into the tree is counted twice, never missed.
TEST_F(BufferDirectoryUsageTest, TheFlatFolderCountsOnlyItsOwnFiles) {
  AddFiles(Buffer(), 2, 10);
  AddFiles(Buffer("Debug"), 3, 1000);
  AddFiles(Buffer("tree/deep"), 1, 5);
  ASSERT_TRUE(usage.TryReserve(FileLocation(Buffer("tree")), FileLocation(Buffer()), 100, 1000, 0,
                               IPAddress::Parse(UText<UTF8>("127.0.0.2"))));
  EXPECT_EQ(usage.WalksForTest(), 1u);
  EXPECT_EQ(usage.FileCount(), 3u + 1u);  // the walked ones, and the reservation that ended
  EXPECT_EQ(usage.TotalBytes(), 25u);
}

// A reservation that the counts refuse looks again when the last walk is more than
// kRecheckInterval old, so that what was forwarded meanwhile makes room soon rather than after
// 5 s; within the interval it does not walk again.
TEST_F(BufferDirectoryUsageTest, ARefusalLooksAgainAfterTheRecheckInterval) {
  const FileLocation tree(Buffer("tree"));
  const FileLocation flat(Buffer());
  AddFiles(Buffer(), 2, 400);
  const IPAddress client = IPAddress::Parse(UText<UTF8>("127.0.0.2"));
  EXPECT_FALSE(usage.TryReserve(tree, flat, 10, 1000, 201, client));
  std::filesystem::remove(Buffer("f0"));  // forwarded
  clock.Advance(BufferDirectoryUsage::kRecheckInterval);
  EXPECT_FALSE(usage.TryReserve(tree, flat, 10, 1000, 201, client));
  EXPECT_EQ(usage.WalksForTest(), 1u);
  clock.Advance(1);
  EXPECT_TRUE(usage.TryReserve(tree, flat, 10, 1000, 201, client));
  EXPECT_EQ(usage.WalksForTest(), 2u);
}

}  // namespace
