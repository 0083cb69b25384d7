#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/Buffer/PosterNameMark.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/LogRecorder.h"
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

// A report's ask: one file, and a body of `bytes` that it declares.
BufferDirectoryUsage::Ask Report(std::uint64_t bytes) {
  return {.files = 1, .bytes = bytes, .bodyBytes = bytes};
}
IPAddress Address(const char* text) { return IPAddress::Parse(UText<UTF8>(text)); }

// Whether the flag a request's thread sets turns true within a minute of real time (the fake clock
// left alone).
bool TurnsTrue(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!flag && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return flag;
}

// A report that `from` posts in `folder` (the flat folder and the tree at once) as `name` (`bytes`
// bytes), handed over: it counts as its address's until it is gone.
void PostReport(BufferDirectoryUsage& usage, const std::string& folder, const std::string& name,
                const char* from, std::uint64_t bytes) {
  const FileLocation flat(folder);
  std::optional<BufferDirectoryUsage::Reservation> room =
      usage.TryReserve(flat, flat, 100, 100000, Report(bytes), Address(from));
  ASSERT_TRUE(room);
  ASSERT_TRUE(room->TryGrow(1, bytes));
  WriteFile(folder + "/" + name, std::string(bytes, 'r'));
  room->Publish(FileLocation(folder + "/" + name), bytes);
  ASSERT_TRUE(room->HandOver());
}

// A partial upload counts at its size, whatever total its name declares; an upload's bytes count
// once written, until a walk that starts after them finds them in its file, and are then counted
// once; a chunk that would pass the limit is refused the bytes, and a new upload whose total does
// not fit beside what is written is refused at once.
TEST_F(BufferDirectoryUsageTest, UploadsCountWhatTheyWroteUntilAWalkFindsIt) {
  const FileLocation buffer(Buffer());
  const IPAddress client = Address("127.0.0.2");
  AddFiles(Buffer("Temp"), 1, 5, "_abc.100");  // "_abc.1000": 5 bytes of 1000
  const BufferDirectoryUsage::Ask chunk{.bodyBytes = 300, .writesIntoTree = true};
  std::optional<BufferDirectoryUsage::Reservation> upload =
      usage.TryReserve(buffer, FileLocation(), 10, 1000, chunk, client);
  ASSERT_TRUE(upload);
  EXPECT_EQ(usage.TotalBytes(), 305u);  // the walked file, and the chunk's block ahead
  ASSERT_TRUE(upload->TryGrow(0, 300));
  WriteFile(Buffer("Temp/_abc.1000"), std::string(305, 'x'));
  EXPECT_FALSE(upload->TryGrow(0, 696));
  EXPECT_TRUE(upload->TryGrow(0, 695));
  EXPECT_EQ(usage.TotalBytes(), 1000u);
  upload.reset();
  EXPECT_EQ(usage.TotalBytes(), 1000u);

  // The next walk finds the file at the bytes it was given (the 695 never came) and counts them
  // once; a new upload of 696 does not fit beside them, one of 695 does.
  clock.Advance(6'000'000);
  const BufferDirectoryUsage::Ask fresh{
      .files = 1, .bytes = 696, .bodyBytes = 1, .writesIntoTree = true};
  EXPECT_FALSE(usage.TryReserve(buffer, FileLocation(), 10, 1000, fresh, client));
  EXPECT_EQ(usage.WalksForTest(), 2u);
  EXPECT_EQ(usage.TotalBytes(), 305u);
  BufferDirectoryUsage::Ask fits = fresh;
  fits.bytes = 695;
  EXPECT_TRUE(usage.TryReserve(buffer, FileLocation(), 10, 1000, fits, client));
  EXPECT_EQ(usage.PartialFileCount(), 1u);
}

// A request's reservation counts what it wrote on top of every walk while it lives, and what it
// published until a walk that starts later, each report once; a new one, or a growth, is refused
// once it would pass either limit. Every request comes from one address (none takes another back)
// and has written its whole body.
TEST_F(BufferDirectoryUsageTest, ReservationsCountUntilAWalkAfterTheirEnd) {
  const FileLocation tree(Buffer("tree"));
  const FileLocation flat(Buffer());
  const auto reserve = [&](std::uint64_t bytes) {
    const IPAddress client = IPAddress::Parse(UText<UTF8>("127.0.0.2"));
    std::optional<BufferDirectoryUsage::Reservation> room =
        usage.TryReserve(tree, flat, 5, 1000, Report(bytes), client);
    if (room) {
      EXPECT_TRUE(room->TryGrow(1, bytes));
      EXPECT_EQ(room->AheadBytes(), 0u);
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
  // Published: its report lies in the flat folder, unseen by the last walk, and counts once.
  first->Publish(FileLocation(Buffer("f0")), 400);
  AddFiles(Buffer(), 1, 400);
  EXPECT_EQ(usage.FileCount(), 3u);
  clock.Advance(6'000'000);  // a walk finds it while its request still holds it: still once
  EXPECT_FALSE(reserve(1));
  EXPECT_EQ(usage.FileCount(), 3u);
  EXPECT_EQ(usage.TotalBytes(), 1000u);
  first.reset();
  EXPECT_FALSE(reserve(1));
  clock.Advance(6'000'000);  // this walk finds its file instead
  EXPECT_FALSE(reserve(1));
  EXPECT_EQ(usage.TotalBytes(), 1000u);
  second.reset();  // its report was never published: what it wrote counts no more
  EXPECT_EQ(usage.TotalBytes(), 500u);
  clock.Advance(6'000'000);
  std::optional<BufferDirectoryUsage::Reservation> third = reserve(500);
  ASSERT_TRUE(third);
  EXPECT_EQ(usage.FileCount(), 3u);
  // Files: two more fit the count limit of 5, a third does not.
  EXPECT_TRUE(third->TryGrow(2, 0));
  EXPECT_FALSE(third->TryGrow(1, 0));
  EXPECT_FALSE(reserve(0));
}

// Ahead of its body a request holds one block (or its body when shorter), whatever it declares,
// and the rest as it writes it. An address may hold all the room nobody else asks for; a request
// of another address that finds too little takes back the holds of the address holding the most,
// while that one holds more than the asker's would, so heads that send nothing keep no room from a
// client that sends, and a request whose hold was taken back ends.
TEST_F(BufferDirectoryUsageTest, HeadsHoldABlockThatAnotherAddressMayTakeBack) {
  constexpr std::uint64_t kBlock = BufferDirectoryUsage::kBlockBytes;
  constexpr std::uint64_t kLimit = 4 * kBlock;
  const FileLocation tree(Buffer("tree"));
  const FileLocation flat(Buffer());
  const auto reserve = [&](std::uint64_t declared, const char* from) {
    return usage.TryReserve(tree, flat, 100, kLimit, Report(declared), Address(from));
  };
  // One host, from four addresses of its /64: four heads declaring the whole buffer each fill it
  // with a block apiece, and a fifth from the same /64 finds no room (nobody else holds any).
  std::vector<BufferDirectoryUsage::Reservation> heads;
  for (const char* from : {"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4"}) {
    std::optional<BufferDirectoryUsage::Reservation> head = reserve(kLimit, from);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->AheadBytes(), kBlock);
    heads.push_back(std::move(*head));
  }
  EXPECT_FALSE(reserve(1, "2001:db8::5"));
  EXPECT_EQ(usage.TotalBytes(), kLimit);

  // Another /64 takes one block back for a small report, and only as much as it needs.
  std::optional<BufferDirectoryUsage::Reservation> report = reserve(1000, "2001:db8:0:1::1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->AheadBytes(), 1000u);
  int taken = 0;
  for (BufferDirectoryUsage::Reservation& head : heads) {
    taken += head.AheadBytes() == 0 ? 1 : 0;
  }
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(usage.TotalBytes(), kLimit - kBlock + 1000);

  // Heads of two addresses: each asker takes back only from the one holding more than its own
  // would, so two addresses end with two blocks each and neither takes more from the other.
  heads.clear();
  report.reset();
  clock.Advance(6'000'000);
  std::vector<BufferDirectoryUsage::Reservation> held;
  for (const char* from :
       {"127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4"}) {
    std::optional<BufferDirectoryUsage::Reservation> head = reserve(kBlock, from);
    ASSERT_TRUE(head) << from;
    held.push_back(std::move(*head));
  }
  EXPECT_FALSE(reserve(kBlock, "127.0.0.4"));
  EXPECT_FALSE(reserve(kBlock, "127.0.0.3"));

  // A request whose hold was taken back grows no more, even into free room; the others write out
  // of their own blocks.
  std::vector<std::uint64_t> ahead;
  for (BufferDirectoryUsage::Reservation& head : held) {
    ahead.push_back(head.AheadBytes());
  }
  EXPECT_EQ(ahead, (std::vector<std::uint64_t>{0, 0, kBlock, kBlock, kBlock, kBlock}));
  EXPECT_FALSE(held[0].TryGrow(0, 1));
  EXPECT_TRUE(held[2].TryGrow(1, kBlock));
  held.pop_back();
  EXPECT_FALSE(held[0].TryGrow(1, kBlock));
  EXPECT_TRUE(held[3].TryGrow(0, 2 * kBlock));
}

// What an address posted counts as its own until the parent has it, in every judgement, and is
// never taken back: that address, holding the most, is refused at the door while a body of
// another that holds less stays; a request of a network holding nothing waits for the room those
// reports give back and gets it once the forwarder packed them (the container is theirs) and
// removed them, before any walk; once the parent took the container they count no more, and a
// walk drops a report removed behind the forwarder's back.
TEST_F(BufferDirectoryUsageTest, WhatAnAddressPostedCountsAsItsOwnUntilTheParentHasIt) {
  const FileLocation tree(Buffer("Forwarding"));
  const FileLocation flat(Buffer());
  std::filesystem::create_directories(Buffer("Forwarding"));
  const IPAddress poster = Address("10.1.0.1");
  const IPAddress body = Address("10.2.0.1");
  const IPAddress waiting = Address("10.3.0.1");
  const auto reserve = [&](std::uint64_t declared, const IPAddress& from) {
    return usage.TryReserve(tree, flat, 100, 1000, Report(declared), from);
  };
  // A report of `bytes` stored in the flat folder as `name` and handed over.
  const auto post = [&](const IPAddress& from, const std::string& name, std::uint64_t bytes) {
    std::optional<BufferDirectoryUsage::Reservation> room = reserve(bytes, from);
    ASSERT_TRUE(room);
    ASSERT_TRUE(room->TryGrow(1, bytes));
    WriteFile(Buffer(name), std::string(bytes, 'r'));
    room->Publish(FileLocation(Buffer(name)), bytes);
    ASSERT_TRUE(room->HandOver());
  };
  post(poster, "a1", 600);
  EXPECT_EQ(usage.OwnedBy(poster), std::make_pair(std::uint64_t{1}, std::uint64_t{600}));
  std::optional<BufferDirectoryUsage::Reservation> under = reserve(300, body);
  ASSERT_TRUE(under);
  ASSERT_TRUE(under->TryGrow(1, 300));

  // 100 bytes free: the poster's network holds the most and takes nothing from the body's.
  EXPECT_FALSE(reserve(150, poster));
  EXPECT_FALSE(under->WasTakenBack());

  // Another network waits for the room the poster's report gives back as it goes on.
  std::optional<BufferDirectoryUsage::Reservation> waited;
  std::atomic<bool> answered{false};
  std::thread asking([&] {
    if (std::optional<BufferDirectoryUsage::Reservation> got = reserve(300, waiting)) {
      waited.emplace(std::move(*got));
    }
    answered = true;
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  // Packed: the container counts as the poster's; the report, removed, counts no more.
  WriteFile(Buffer("Forwarding/c1"), std::string(200, 'c'));
  std::filesystem::remove(Buffer("a1"));
  usage.Moved({FileLocation(Buffer("a1"))}, {FileLocation(Buffer("Forwarding/c1"))});
  // Let in by the room that came, not by the wait's end.
  EXPECT_TRUE(TurnsTrue(answered)) << "the room that came did not reach the waiting request";
  clock.Advance(BufferDirectoryUsage::kRoomWait);
  asking.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->AheadBytes(), 300u);
  EXPECT_EQ(usage.OwnedBy(poster), std::make_pair(std::uint64_t{1}, std::uint64_t{200}));
  EXPECT_EQ(usage.TotalBytes(), 800u);
  EXPECT_EQ(usage.WalksForTest(), 1u);

  // The parent took the container.
  std::filesystem::remove(Buffer("Forwarding/c1"));
  usage.Moved({FileLocation(Buffer("Forwarding/c1"))}, {});
  EXPECT_EQ(usage.OwnedBy(poster), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  EXPECT_EQ(usage.TotalBytes(), 600u);

  // Removed by another hand: the next walk finds it gone.
  waited.reset();
  under.reset();
  post(poster, "a2", 100);
  std::filesystem::remove(Buffer("a2"));
  clock.Advance(6'000'000);
  EXPECT_TRUE(reserve(1, body));
  EXPECT_EQ(usage.OwnedBy(poster), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

// Walks the disk, and does what a test set once the walk began (`first`, before it lists the
// trees) and meanwhile (once it listed them, before the usage stores what it found).
class ActingWalker : public BufferTreeWalker {
 public:
  BufferTreeWalk Walk(const FileLocation& first, const FileLocation& second,
                      const FileLocation& flat, bool collectKeys) override {
    Act(before);
    BufferTreeWalk walk(first, second, flat, collectKeys);
    Act(meanwhile);
    return walk;
  }
  std::function<void()> before;
  std::function<void()> meanwhile;

 private:
  static void Act(std::function<void()>& action) {
    if (action) {
      const std::function<void()> act = std::move(action);
      action = nullptr;
      act();
    }
  }
};

// What an address posted counts once, whatever the files of the buffer and its walks do: a report
// published while a walk lists the trees stays its address's, although that walk did not find it;
// a file told gone whose deletion failed counts as before until it is really gone; a name noted
// again (a report, a container) counts once, as its last content.
TEST_F(BufferDirectoryUsageTest, WhatAnAddressPostedCountsOnceWhateverTheFilesAndWalksDo) {
  ActingWalker walker;
  BufferDirectoryUsage acting(walker);
  const FileLocation tree(Buffer("Forwarding"));
  const FileLocation flat(Buffer());
  std::filesystem::create_directories(Buffer("Forwarding"));
  const IPAddress poster = Address("10.1.0.1");
  const auto owned = [&](std::uint64_t files, std::uint64_t bytes) {
    return std::make_pair(files, bytes);
  };
  // A report of `bytes` that the poster's request stores in the flat folder as `name`.
  const auto reserve = [&](std::uint64_t bytes) {
    std::optional<BufferDirectoryUsage::Reservation> room =
        acting.TryReserve(tree, flat, 100, 10000, Report(bytes), poster);
    EXPECT_TRUE(room && room->TryGrow(1, bytes));
    return room;
  };
  const auto publish = [&](BufferDirectoryUsage::Reservation& room, const std::string& name,
                           std::uint64_t bytes) {
    WriteFile(Buffer(name), std::string(bytes, 'r'));
    room.Publish(FileLocation(Buffer(name)), bytes);
    EXPECT_TRUE(room.HandOver());
  };
  std::optional<BufferDirectoryUsage::Reservation> first = reserve(100);
  ASSERT_TRUE(first);
  publish(*first, "a1", 100);
  first.reset();

  // Published and kept while the next walk runs, after it listed the flat folder.
  std::optional<BufferDirectoryUsage::Reservation> during = reserve(200);
  ASSERT_TRUE(during);
  clock.Advance(BufferDirectoryUsage::kRescanInterval + 1);
  walker.meanwhile = [&] { publish(*during, "a2", 200); };
  acting.IsReportBufferOverLimit(tree, flat, 100, 10000);
  ASSERT_FALSE(walker.meanwhile) << "no walk ran";
  during.reset();
  EXPECT_EQ(acting.OwnedBy(poster), owned(2, 300));

  // Told gone while its deletion failed: it is still there, and still the poster's.
  acting.Moved({FileLocation(Buffer("a2"))}, {});
  EXPECT_EQ(acting.OwnedBy(poster), owned(2, 300));

  // The name a1 stored again (a report under a name used before): counted once, as its last.
  std::optional<BufferDirectoryUsage::Reservation> again = reserve(150);
  ASSERT_TRUE(again);
  publish(*again, "a1", 150);
  again.reset();
  EXPECT_EQ(acting.OwnedBy(poster), owned(2, 350));

  // Packed twice into a container of the same name: counted once, as what it holds last.
  WriteFile(Buffer("Forwarding/c1"), std::string(40, 'c'));
  std::filesystem::remove(Buffer("a2"));
  acting.Moved({FileLocation(Buffer("a2"))}, {FileLocation(Buffer("Forwarding/c1"))});
  EXPECT_EQ(acting.OwnedBy(poster), owned(2, 190));
  WriteFile(Buffer("Forwarding/c1"), std::string(30, 'c'));
  std::filesystem::remove(Buffer("a1"));
  acting.Moved({FileLocation(Buffer("a1"))}, {FileLocation(Buffer("Forwarding/c1"))});
  EXPECT_EQ(acting.OwnedBy(poster), owned(1, 30));

  // The parent took it.
  std::filesystem::remove(Buffer("Forwarding/c1"));
  acting.Moved({FileLocation(Buffer("Forwarding/c1"))}, {});
  EXPECT_EQ(acting.OwnedBy(poster), owned(0, 0));
}

// A request that waits for room and gets none is refused at the wait's end; a request of the
// network holding the most never waits.
TEST_F(BufferDirectoryUsageTest, ARequestWaitsForRoomNoLongerThanTheWait) {
  const FileLocation flat(Buffer());
  PostReport(usage, Buffer(), "a1", "10.1.0.1", 900);
  EXPECT_FALSE(usage.TryReserve(flat, flat, 100, 1000, Report(200), Address("10.1.0.1")));
  bool refused = false;
  std::thread asking([&] {
    refused = !usage.TryReserve(flat, flat, 100, 1000, Report(200), Address("10.2.0.1"));
  });
  EXPECT_EQ(clock.WaitUntilWaiting(),
            clock.MonotonicMicroseconds() + BufferDirectoryUsage::kRoomWait);
  clock.Advance(BufferDirectoryUsage::kRoomWait);
  asking.join();
  EXPECT_TRUE(refused);
}

// The service's stop ends a wait for room at once, at the door and while growing alike: the request
// ends as a stopped server's requests do (HTTPPlugInAbortException), the clock still short of the
// wait's end, and a request that does not wait is not stopped by it.
TEST_F(BufferDirectoryUsageTest, AStopEndsAWaitForRoomAtOnce) {
  const FileLocation flat(Buffer());
  PostReport(usage, Buffer(), "a1", "10.1.0.1", 900);
  // 100 bytes free; the rest comes back only as the forwarder sends 10.1.0.1's report on.
  for (const bool growing : {false, true}) {
    SCOPED_TRACE(growing ? "growing" : "at the door");
    Event stop;
    std::optional<BufferDirectoryUsage::Reservation> room;
    if (growing) {
      std::optional<BufferDirectoryUsage::Reservation> got = usage.TryReserve(
          flat, flat, 100, 1000, Report(50), Address("10.2.0.1"), nullptr, FileLocation(), &stop);
      ASSERT_TRUE(got);
      room.emplace(std::move(*got));
    }
    std::atomic<bool> stopped{false};
    std::atomic<bool> ended{false};
    std::thread asking([&] {
      try {
        if (growing) {
          room->TryGrow(1, 200);
        } else {
          usage.TryReserve(flat, flat, 100, 1000, Report(200), Address("10.2.0.1"), nullptr,
                           FileLocation(), &stop);
        }
      } catch (const HTTPPlugInAbortException&) {
        stopped = true;
      }
      ended = true;
    });
    const std::int64_t start = clock.MonotonicMicroseconds();
    EXPECT_EQ(clock.WaitUntilWaiting(), start + BufferDirectoryUsage::kRoomWait);
    stop.Set();
    EXPECT_TRUE(TurnsTrue(ended)) << "the stop did not end the wait";
    // Ends a wait the stop left, so that a failure above does not hang the test.
    clock.Advance(BufferDirectoryUsage::kRoomWait);
    asking.join();
    EXPECT_TRUE(stopped);
    // What fits now is taken without a wait, whatever the stop.
    if (growing) {
      EXPECT_TRUE(room->TryGrow(1, 50));
    } else {
      EXPECT_TRUE(usage.TryReserve(flat, flat, 100, 1000, Report(50), Address("10.2.0.1"), nullptr,
                                   FileLocation(), &stop));
    }
  }
}

// A walk for reservations counts the tree and only the files directly in the flat folder, that
// folder first: a file moved meanwhile from there into the tree is counted twice, never missed.
TEST_F(BufferDirectoryUsageTest, TheFlatFolderCountsOnlyItsOwnFiles) {
  AddFiles(Buffer(), 2, 10);
  AddFiles(Buffer("Debug"), 3, 1000);
  AddFiles(Buffer("tree/deep"), 1, 5);
  ASSERT_TRUE(usage.TryReserve(FileLocation(Buffer("tree")), FileLocation(Buffer()), 100, 1000,
                               Report(0), Address("127.0.0.2")));
  EXPECT_EQ(usage.WalksForTest(), 1u);
  EXPECT_EQ(usage.FileCount(), 3u);
  EXPECT_EQ(usage.TotalBytes(), 25u);
}

// A reservation that the counts refuse looks again when the last walk is more than
// kRecheckInterval old, so that what was forwarded meanwhile makes room soon rather than after
// 5 s; within the interval it does not walk again.
TEST_F(BufferDirectoryUsageTest, ARefusalLooksAgainAfterTheRecheckInterval) {
  const FileLocation tree(Buffer("tree"));
  const FileLocation flat(Buffer());
  AddFiles(Buffer(), 2, 400);
  const IPAddress client = Address("127.0.0.2");
  EXPECT_FALSE(usage.TryReserve(tree, flat, 10, 1000, Report(201), client));
  std::filesystem::remove(Buffer("f0"));  // forwarded
  clock.Advance(BufferDirectoryUsage::kRecheckInterval);
  EXPECT_FALSE(usage.TryReserve(tree, flat, 10, 1000, Report(201), client));
  EXPECT_EQ(usage.WalksForTest(), 1u);
  clock.Advance(1);
  EXPECT_TRUE(usage.TryReserve(tree, flat, 10, 1000, Report(201), client));
  EXPECT_EQ(usage.WalksForTest(), 2u);
}

// What comes into the tree while a walk runs counts on after it, whatever left the tree
// meanwhile: an upload's bytes written once the walk listed the tree stay counted, a container the
// forwarder made then counts as a file and its bytes, and an upload taken back before it listed it
// takes off only what was counted before the walk, so the buffer never admits past its limits, of
// files or of bytes, until the next walk.
TEST_F(BufferDirectoryUsageTest, WhatComesInWhileAWalkRunsStaysCounted) {
  ActingWalker walker;
  BufferDirectoryUsage acting(walker);
  const FileLocation tree(Buffer("tree"));
  std::filesystem::create_directories(Buffer("tree"));
  const BufferDirectoryUsage::Ask chunk{.bodyBytes = 300, .writesIntoTree = true};
  const auto upload = [&](const char* from) {
    return acting.TryReserve(tree, FileLocation(), 10, 1000, chunk, Address(from));
  };
  std::optional<BufferDirectoryUsage::Reservation> taken = upload("10.1.0.1");
  std::optional<BufferDirectoryUsage::Reservation> late = upload("10.2.0.1");
  ASSERT_TRUE(taken && late);
  ASSERT_TRUE(taken->TryGrow(0, 300));
  WriteFile(Buffer("tree/_taken"), std::string(300, 'x'));
  EXPECT_EQ(acting.TotalBytes(), 600u);  // 300 written, 300 ahead of the other

  clock.Advance(BufferDirectoryUsage::kRescanInterval + 1);
  walker.before = [&] {
    std::filesystem::remove(Buffer("tree/_taken"));
    acting.Forget(1, 300);
  };
  walker.meanwhile = [&] {
    WriteFile(Buffer("tree/_late"), std::string(200, 'x'));
    EXPECT_TRUE(late->TryGrow(0, 200));
    WriteFile(Buffer("tree/made"), std::string(100, 'c'));
    acting.Moved({}, {FileLocation(Buffer("tree/made"))});
  };
  acting.IsDirectoryOverLimit(tree, 10, 1000);
  ASSERT_FALSE(walker.meanwhile) << "no walk ran";
  late.reset();
  taken.reset();
  EXPECT_EQ(acting.TotalBytes(), 300u);
  EXPECT_EQ(acting.FileCount(), 1u) << "the container made while the walk ran";
  const BufferDirectoryUsage::Ask fresh{
      .files = 1, .bytes = 701, .bodyBytes = 1, .writesIntoTree = true};
  EXPECT_FALSE(acting.TryReserve(tree, FileLocation(), 10, 1000, fresh, Address("10.3.0.1")));
  const BufferDirectoryUsage::Ask oneFile{
      .files = 1, .bytes = 1, .bodyBytes = 1, .writesIntoTree = true};
  EXPECT_FALSE(acting.TryReserve(tree, FileLocation(), 1, 1000, oneFile, Address("10.3.0.1")))
      << "the count's bound holds it";
}

// Each file the forwarder makes counts at once, in the buffer's count and as its reports' posters'
// in proportion to what each held, its file to the one that held most, whichever address comes
// first, and each part of a container it repacks as the posters of its own reports; each file it
// removes counts no more at once, nobody's too; no step waits for a walk.
TEST_F(BufferDirectoryUsageTest, WhatTheForwarderMakesCountsAtOnceAsItsPostersOwn) {
  using Owned = std::pair<std::uint64_t, std::uint64_t>;
  const std::string flat = Buffer();
  const FileLocation tree(Buffer("Forwarding"));
  std::filesystem::create_directories(Buffer("Forwarding"));
  const auto at = [&](const std::string& name) { return FileLocation(Buffer(name)); };
  // A file nobody posted (from before a start), found by the first walk.
  WriteFile(Buffer("Forwarding/old"), std::string(500, 'o'));
  PostReport(usage, flat, "a1", "10.9.0.1", 300);
  PostReport(usage, flat, "b1", "10.2.0.1", 100);
  PostReport(usage, flat, "b2", "10.2.0.1", 100);
  EXPECT_EQ(usage.FileCount(), 4u);
  EXPECT_EQ(usage.TotalBytes(), 1000u);

  // Packed: 10.9.0.1 held 300 of 500, 10.2.0.1 (first by key) 200; the file goes to the first.
  WriteFile(Buffer("Forwarding/c1"), std::string(50, 'c'));
  for (const char* name : {"a1", "b1", "b2"}) {
    std::filesystem::remove(Buffer(name));
  }
  usage.Moved({at("a1"), at("b1"), at("b2")}, {at("Forwarding/c1")});
  EXPECT_EQ(usage.OwnedBy(Address("10.9.0.1")), Owned(1, 30));
  EXPECT_EQ(usage.OwnedBy(Address("10.2.0.1")), Owned(0, 20));
  EXPECT_EQ(usage.FileCount(), 2u);
  EXPECT_EQ(usage.TotalBytes(), 550u);

  // Repacked into two, its first report into one and the other two into the other: each part
  // counts as the posters of its own reports.
  WriteFile(Buffer("Forwarding/h1"), std::string(30, 'h'));
  WriteFile(Buffer("Forwarding/h2"), std::string(20, 'h'));
  std::filesystem::remove(Buffer("Forwarding/c1"));
  usage.Repacked(at("Forwarding/c1"), {at("Forwarding/h1"), at("Forwarding/h2")}, {1, 2});
  EXPECT_EQ(usage.OwnedBy(Address("10.9.0.1")), Owned(1, 30));
  EXPECT_EQ(usage.OwnedBy(Address("10.2.0.1")), Owned(1, 20));
  EXPECT_EQ(usage.FileCount(), 3u);
  EXPECT_EQ(usage.TotalBytes(), 550u);

  // The parent took one part, and the file nobody posted went too.
  std::filesystem::remove(Buffer("Forwarding/h1"));
  std::filesystem::remove(Buffer("Forwarding/old"));
  usage.Moved({at("Forwarding/h1"), at("Forwarding/old")}, {});
  EXPECT_EQ(usage.OwnedBy(Address("10.9.0.1")), Owned(0, 0));
  EXPECT_EQ(usage.OwnedBy(Address("10.2.0.1")), Owned(1, 20));
  EXPECT_EQ(usage.FileCount(), 1u);
  EXPECT_EQ(usage.WalksForTest(), 1u);

  // What the walk finds agrees.
  clock.Advance(BufferDirectoryUsage::kRescanInterval + 1);
  usage.IsReportBufferOverLimit(tree, FileLocation(flat), 100, 100000);
  EXPECT_EQ(usage.WalksForTest(), 2u);
  EXPECT_EQ(usage.FileCount(), 1u);
  EXPECT_EQ(usage.TotalBytes(), 20u);
  EXPECT_EQ(usage.OwnedBy(Address("10.2.0.1")), Owned(1, 20));
}

// A network whose reports the parent refuses (set aside, or left out at the set-aside bound) is
// the one refused: once one of them is left out, once they reach the bound of what is set aside
// (half the limits), and at the buffer's last eighth; another network's reports, one holding a
// small part of what it holds of them and the relay's own machine are let in there, and the poster
// again once its left-out report went on.
TEST_F(BufferDirectoryUsageTest, APosterOfRefusedReportsIsRefusedBeforeOthers) {
  const std::string flat = Buffer();
  const FileLocation tree(Buffer("Forwarding"));
  std::filesystem::create_directories(Buffer("Debug"));
  const FileLocation debug(Buffer("Debug"));
  const auto at = [&](const std::string& name) { return FileLocation(Buffer(name)); };
  const auto admits = [&](const char* from, std::uint64_t bytes) {
    return usage
        .TryReserve(tree, FileLocation(flat), 100, 100000, Report(bytes), Address(from), nullptr,
                    debug)
        .has_value();
  };
  // 10.1.0.1's report is set aside: its copy is told refused before its shares follow it.
  PostReport(usage, flat, "a1", "10.1.0.1", 1000);
  std::filesystem::rename(Buffer("a1"), Buffer("Debug/http400-a1"));
  usage.Refused(at("Debug/http400-a1"), false);
  usage.Moved({at("a1")}, {at("Debug/http400-a1")});
  EXPECT_EQ(usage.PosterOf(at("Debug/http400-a1")), ClientAddressKey::Of(Address("10.1.0.1")));
  EXPECT_EQ(usage.OwnedBy(Address("10.1.0.1")),
            std::make_pair(std::uint64_t{1}, std::uint64_t{1000}));
  EXPECT_TRUE(admits("10.1.0.1", 1000));  // far from the reserve

  struct Case {
    const char* name;
    const char* from;
    std::uint64_t bytes;
    bool admitted;
  };
  // Up to 87,500 bytes the buffer is below its last eighth.
  const Case atTheReserve[] = {
      {"ThePosterIntoTheReserve", "10.1.0.1", 86501, false},
      {"ThePostersNetworkIntoTheReserve", "10.1.0.77", 86501, false},
      {"ThePosterBelowIt", "10.1.0.1", 86500, true},
      {"AnotherNetworkIntoTheReserve", "10.2.0.1", 99000, true},
      {"TheRelaysOwnMachineIntoTheReserve", "127.0.0.1", 99000, true},
  };
  for (const Case& c : atTheReserve) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admits(c.from, c.bytes), c.admitted);
  }
  // By how much, not whether: a network holding a tenth of what 10.1.0.0/24 holds of refused
  // reports is let into the reserve.
  PostReport(usage, flat, "c1", "10.3.0.1", 100);
  std::filesystem::rename(Buffer("c1"), Buffer("Debug/http400-c1"));
  usage.Refused(at("Debug/http400-c1"), false);
  usage.Moved({at("c1")}, {at("Debug/http400-c1")});
  EXPECT_TRUE(admits("10.3.0.1", 90000));
  EXPECT_FALSE(admits("10.1.0.1", 90000));

  // A report of 10.1.0.1 left out where it lies: the poster's network is refused however empty
  // the buffer; another network is not.
  PostReport(usage, flat, "a2", "10.1.0.1", 10);
  usage.Refused(at("a2"), true);
  EXPECT_FALSE(admits("10.1.0.1", 10));
  EXPECT_FALSE(admits("10.1.0.2", 10));
  EXPECT_TRUE(admits("10.2.0.1", 10));
  // Taken by the parent at last: only the reserve holds it back again.
  std::filesystem::remove(Buffer("a2"));
  usage.Moved({at("a2")}, {});
  EXPECT_TRUE(admits("10.1.0.1", 10));

  // Refused reports that reach half of either limit: the poster is refused.
  for (int i = 0; i < 49; ++i) {
    const std::string name = "Debug/http400-b" + std::to_string(i);
    WriteFile(Buffer(name), "r");
    usage.Refused(at(name), false);
    PostReport(usage, flat, "b", "10.1.0.1", 1);
    std::filesystem::remove(Buffer("b"));
    usage.Moved({at("b")}, {at(name)});
  }
  EXPECT_EQ(usage.OwnedBy(Address("10.1.0.1")).first, 50u);
  EXPECT_FALSE(admits("10.1.0.1", 10));
  EXPECT_TRUE(admits("10.2.0.1", 10));
}

// After a restart, a set-aside report whose name carries its poster counts as that address's
// refused report again from the first walk, and one removed meanwhile counts for nobody.
TEST_F(BufferDirectoryUsageTest, ASetAsideReportIsItsPostersAgainAfterARestart) {
  const FileLocation tree(Buffer("Forwarding"));
  const FileLocation debug(Buffer("Debug"));
  const ClientAddressKey poster = ClientAddressKey::Of(Address("10.1.0.1"));
  std::filesystem::create_directories(Buffer("Debug"));
  WriteFile(Buffer("Debug/http400-0123456789abcdef" + PosterNameMark::Of(poster)),
            std::string(700, 'r'));
  WriteFile(Buffer("Debug/http400-01"), std::string(300, 'b'));
  ASSERT_TRUE(usage.TryReserve(tree, FileLocation(Buffer()), 100, 10000, Report(10),
                               Address("10.2.0.1"), nullptr, debug));
  EXPECT_EQ(usage.OwnedBy(Address("10.1.0.1")),
            std::make_pair(std::uint64_t{1}, std::uint64_t{700}));
  EXPECT_EQ(usage.FileCount(), 2u);
  EXPECT_EQ(usage.TotalBytes(), 1000u);
  // Refused as such: at the reserve of a buffer of 2,000 bytes, beside its 700.
  EXPECT_FALSE(usage.TryReserve(tree, FileLocation(Buffer()), 100, 2000, Report(800),
                                Address("10.1.0.1"), nullptr, debug));
  EXPECT_TRUE(usage.TryReserve(tree, FileLocation(Buffer()), 100, 2000, Report(800),
                               Address("10.3.0.1"), nullptr, debug));
}

// A refusal at the door is said once, in one line with its true cause: what its own network
// holds when nobody else holds any, what others hold when they do, what it declares beside what is
// written, and nothing of the buffer's own when its caller says a refusal of that kind itself.
TEST_F(BufferDirectoryUsageTest, ARefusalIsSaidWithItsTrueCause) {
  constexpr std::uint64_t kBlock = BufferDirectoryUsage::kBlockBytes;
  struct Case {
    const char* name;
    std::vector<const char*> holders;  // each holds a block ahead
    const char* asker;
    BufferDirectoryUsage::Ask ask;
    const char* said;  // null: no line
  };
  const Case cases[] = {
      {"OnlyItsOwnNetworkHolds",
       {"10.1.0.1", "10.1.0.2"},
       "10.1.0.3",
       Report(kBlock),
       "no room for it beside what its own network holds"},
      {"OthersHoldAsMuch",
       {"10.1.0.1", "10.2.0.1"},
       "10.2.0.2",
       Report(kBlock),
       "no network that would still hold more"},
      {"ItDeclaresTooMuch", {}, "10.1.0.1", Report(2 * kBlock + 1), "it declares 131073 bytes"},
      {"ItsCallerSaysThat",
       {},
       "10.1.0.1",
       {.files = 1, .bytes = 2 * kBlock + 1, .bodyBytes = 1, .sizeSaidByCaller = true},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogRecorder log{kCriticalChannel};
    BufferDirectoryUsage fresh;
    const FileLocation tree(Buffer("tree"));
    std::vector<BufferDirectoryUsage::Reservation> held;
    for (const char* holder : c.holders) {
      std::optional<BufferDirectoryUsage::Reservation> head =
          fresh.TryReserve(tree, FileLocation(), 100, 2 * kBlock, Report(kBlock), Address(holder));
      ASSERT_TRUE(head);
      held.push_back(std::move(*head));
    }
    EXPECT_FALSE(fresh.TryReserve(tree, FileLocation(), 100, 2 * kBlock, c.ask, Address(c.asker)));
    const std::vector<std::string> lines = log.Lines();
    if (c.said == nullptr) {
      EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
  }
}

}  // namespace
