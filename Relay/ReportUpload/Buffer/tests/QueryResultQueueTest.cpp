#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ReportUpload/Buffer/Errors.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/HTTP/FixedBodySizeLimit.h"

namespace {

// An entry of `weight` bytes in the queue (text plus the 84 bytes of overhead), its text marked
// with `mark`.
QueryResultEntry EntryOfWeight(std::size_t weight, char mark = 'a', std::uint32_t kind = 0) {
  return QueryResultEntry{kind, CopiedUString<UTF8>(std::string(weight - 84, mark))};
}
QueryResultEntry EntryOfText(std::size_t length, char mark = 'a') {
  return QueryResultEntry{0, CopiedUString<UTF8>(std::string(length, mark))};
}

struct QueueFixture {
  void SetMemoryLimit(std::int32_t megabytes) {
    EXPECT_TRUE(WriteConfigurationNumber(kClientSettings, "VYDRelay", "Query",
                                         "ResultsMemoryLimit", megabytes));
  }
  void SetBodySizeLimit(std::uint64_t megabytes) { bodyLimit.Set(megabytes << 20); }
  // The setting's default, 100 MB, unless the test sets another.
  FixedBodySizeLimit bodyLimit{100ull << 20};
  QueryResultQueue queue{bodyLimit};
  ScratchDirectory scratch;
};

std::vector<char> Marks(const QueryResultQueue::Entries& entries) {
  std::vector<char> marks;
  for (const QueryResultEntry& entry : entries) {
    marks.push_back(entry.text.Text().StdString().at(0));
  }
  return marks;
}

// Lets the entries go, as the forwarder does once the parent took them; their marks.
QueryResultQueue::Entries LetGo(QueryResultQueue& queue, QueryResultQueue::Entries entries) {
  QueryResultQueue::Entries copies = entries;
  queue.LetGo(std::move(entries));
  return copies;
}

TEST(QueryResultQueueTest, MemoryLimitDropsHeavyEntriesAndTheOldest) {
  QueueFixture fixture;
  fixture.SetMemoryLimit(1);
  fixture.queue.Append(EntryOfText(1048500, 'x'));  // weight 1,048,584 > 1 MB
  EXPECT_EQ(fixture.queue.TotalBytes(), 0u);
  fixture.queue.Append(EntryOfText(600000, 'a'));
  fixture.queue.Append(EntryOfText(600000, 'b'));
  EXPECT_EQ(fixture.queue.TotalBytes(), 600084u);
  EXPECT_EQ(Marks(LetGo(fixture.queue, fixture.queue.Take(0))), std::vector<char>({'b'}));
  EXPECT_EQ(fixture.queue.TotalBytes(), 0u);
}

TEST(QueryResultQueueTest, LimitOf4096MegabytesDoesNotWrapToZero) {
  QueueFixture fixture;
  fixture.SetMemoryLimit(4096);
  fixture.queue.Append(EntryOfText(1 << 20));
  EXPECT_EQ(fixture.queue.TotalBytes(), (1u << 20) + 84);
}

TEST(QueryResultQueueTest, TakeStopsAfterTheEntryThatReachesTheMaximum) {
  struct Case {
    std::uint64_t maximum;
    std::vector<char> taken;
  };
  const Case cases[] = {
      {1000, {'a', 'b'}},            // 600 < 1000, then 1200 >= 1000
      {600, {'a'}},                  // reached by the first
      {1, {'a'}},                    // the first always
      {1800, {'a', 'b', 'c'}},
      {0, {'a', 'b', 'c'}},          // 0 takes every entry
      {std::uint64_t{1} << 32, {'a', 'b', 'c'}},
  };
  for (const Case& c : cases) {
    QueueFixture fixture;
    fixture.queue.Append(EntryOfWeight(600, 'a'));
    fixture.queue.Append(EntryOfWeight(600, 'b'));
    fixture.queue.Append(EntryOfWeight(600, 'c'));
    EXPECT_EQ(Marks(fixture.queue.Take(c.maximum)), c.taken) << c.maximum;
    EXPECT_EQ(fixture.queue.QueuedBytes(), 600 * (3 - c.taken.size())) << c.maximum;
    EXPECT_EQ(fixture.queue.TotalBytes(), 1800u) << "what is taken counts until let go";
  }
}

TEST(QueryResultQueueTest, TakeKeepsTheBatchEstimateWithinTheBudget) {
  QueueFixture fixture;
  fixture.queue.Append(EntryOfText(700000, 'a'));
  fixture.queue.Append(EntryOfText(700000, 'b'));
  const std::uint64_t one = QueryResultQueue::BatchBytesEstimate(EntryOfText(700000));
  EXPECT_TRUE(fixture.queue.Take(0, one - 1).empty());
  EXPECT_EQ(Marks(fixture.queue.Take(0, 2 * one - 1)), std::vector<char>({'a'}));
  EXPECT_EQ(Marks(fixture.queue.Take(0, one)), std::vector<char>({'b'}));
}

TEST(QueryResultQueueTest, EntryThatCannotFitABodyIsDroppedWithACriticalLine) {
  QueueFixture fixture;
  fixture.SetBodySizeLimit(1);
  LogRecorder log{kCriticalChannel};
  fixture.queue.Append(EntryOfText(1 << 20));
  fixture.queue.Append(EntryOfText(700000));
  EXPECT_EQ(fixture.queue.TotalBytes(), 700084u);
  EXPECT_EQ(log.LinesOn(kCriticalChannel),
            std::vector<std::string>(
                {"Fast result of 1048576 bytes dropped: larger than the HTTP body size limit"}));
}

// Put back in front in their order, counted once, and never dropped: not even over the limit,
// where they were answered 200 long ago.
TEST(QueryResultQueueTest, PutBackRestoresTheOrderInFrontAndDropsNothing) {
  QueueFixture fixture;
  fixture.queue.Append(EntryOfWeight(600, 'a'));
  fixture.queue.Append(EntryOfWeight(600, 'b'));
  QueryResultQueue::Entries taken = fixture.queue.Take(1);
  fixture.queue.Append(EntryOfWeight(600, 'c'));
  fixture.queue.PutBack(std::move(taken));
  EXPECT_EQ(fixture.queue.TotalBytes(), 1800u);
  EXPECT_EQ(Marks(LetGo(fixture.queue, fixture.queue.Take(0))),
            std::vector<char>({'a', 'b', 'c'}));

  fixture.SetMemoryLimit(1);
  fixture.queue.Append(EntryOfText(600000, 'x'));
  taken = fixture.queue.Take(0);
  fixture.queue.Append(EntryOfText(400000, 'y'));
  QueryResultQueue::Entries fresh;
  fresh.push_back(EntryOfText(400000, 'w'));
  fixture.queue.PutBack(std::move(fresh));  // never taken: counted now
  fixture.queue.PutBack(std::move(taken));
  EXPECT_EQ(fixture.queue.TotalBytes(), 1400252u);
  EXPECT_EQ(Marks(LetGo(fixture.queue, fixture.queue.Take(0))),
            std::vector<char>({'x', 'w', 'y'}));
  EXPECT_EQ(fixture.queue.TotalBytes(), 0u);
}

TEST(QueryResultQueueTest, ClearEmptiesTheQueue) {
  QueueFixture fixture;
  fixture.queue.Append(EntryOfWeight(600));
  fixture.queue.Clear();
  EXPECT_EQ(fixture.queue.TotalBytes(), 0u);
  EXPECT_TRUE(fixture.queue.Take(0).empty());
}

// Reservations and queued entries share the limit: a reservation that does not fit now is refused
// as full, one that never could as too large (also for a batch: the body size limit), and neither
// drops a queued entry; an entry appended out of a reservation moves its weight from the one to the
// other, and what a reservation still holds comes back when it goes.
TEST(QueryResultQueueTest, ReservationsAndQueuedEntriesShareTheLimit) {
  QueueFixture fixture;
  fixture.SetMemoryLimit(1);  // 1,048,576 bytes
  fixture.queue.Append(EntryOfWeight(48576, 'q'));
  {
    QueryResultQueue::Reservation first = fixture.queue.Reserve(500000);
    EXPECT_THROW(fixture.queue.Reserve(500001), QueryResultQueueFull);
    EXPECT_THROW(fixture.queue.Reserve(1048577), QueryResultTooLarge);
    QueryResultQueue::Reservation second = fixture.queue.Reserve(500000);
    EXPECT_EQ(fixture.queue.ReservedBytesForTest(), 1000000u);

    // Growing past the room fails and leaves the reservation as it was; within it, it holds.
    EXPECT_THROW(first.Cover(500001), QueryResultQueueFull);
    EXPECT_EQ(first.HeldBytes(), 500000u);
    fixture.queue.Append(EntryOfWeight(300000, 'a'), first);
    EXPECT_EQ(first.HeldBytes(), 200000u);
    EXPECT_EQ(fixture.queue.TotalBytes(), 348576u);
    EXPECT_EQ(fixture.queue.ReservedBytesForTest(), 700000u);

    // An entry heavier than what its reservation holds takes the rest from the free room, or is
    // not queued at all.
    EXPECT_THROW(fixture.queue.Append(EntryOfWeight(200001, 'x'), first), QueryResultQueueFull);
    EXPECT_EQ(fixture.queue.TotalBytes(), 348576u);
    fixture.queue.Append(EntryOfWeight(200000, 'b'), first);
    EXPECT_EQ(first.HeldBytes(), 0u);
  }
  EXPECT_EQ(fixture.queue.ReservedBytesForTest(), 0u);
  EXPECT_EQ(Marks(fixture.queue.Take(0)), std::vector<char>({'q', 'a', 'b'}));

  fixture.SetBodySizeLimit(1);
  EXPECT_THROW(fixture.queue.Reserve(1048576 - 84), QueryResultTooLarge);
  EXPECT_EQ(fixture.queue.ReservedBytesForTest(), 0u);
}

// A request's reservation is let in by what it declares beside the queued entries and what others
// collected, and holds ahead of its results one block (or what it declares when less), whatever it
// declares. Requests of one address that send nothing may fill the queue with their blocks while
// nobody else asks; a request of another address takes one back, and the request that lost it
// covers its results out of the free room alone.
TEST(QueryResultQueueTest, ARequestHoldsABlockAheadThatAnotherAddressMayTakeBack) {
  constexpr std::uint64_t kBlock = QueryResultQueue::kBlockBytes;
  QueueFixture fixture;
  fixture.SetMemoryLimit(1);  // 1,048,576 bytes: 16 blocks
  const IPAddress slow = IPAddress::Parse(UText<UTF8>("127.0.0.3"));
  const IPAddress other = IPAddress::Parse(UText<UTF8>("::1"));
  std::vector<QueryResultQueue::Reservation> heads;
  for (int i = 0; i < 16; ++i) {
    heads.push_back(fixture.queue.Reserve(900000, slow));
    EXPECT_EQ(heads.back().AheadBytes(), kBlock);
    EXPECT_EQ(heads.back().HeldBytes(), 0u);
  }
  EXPECT_THROW(fixture.queue.Reserve(1, slow), QueryResultQueueFull);
  EXPECT_THROW(fixture.queue.Reserve(1048577, other), QueryResultTooLarge);

  QueryResultQueue::Reservation small = fixture.queue.Reserve(1000, other);
  EXPECT_EQ(small.AheadBytes(), 1000u);
  QueryResultQueue::Reservation* lost = nullptr;
  for (QueryResultQueue::Reservation& head : heads) {
    if (head.AheadBytes() == 0) {
      EXPECT_EQ(lost, nullptr) << "one block is taken back, not more";
      lost = &head;
    }
  }
  ASSERT_NE(lost, nullptr);
  // Taken back, its request ends: it covers nothing more, even what is free.
  EXPECT_THROW(lost->Cover(1), QueryResultQueueFull);
  heads.back().Cover(kBlock);  // out of its own block
  EXPECT_EQ(fixture.queue.ReservedBytesForTest(), kBlock);

  // What is queued and covered is written: a declared body must fit beside it alone.
  heads.clear();
  fixture.queue.Append(EntryOfWeight(500000, 'q'), small);
  EXPECT_THROW(fixture.queue.Reserve(548577, other), QueryResultQueueFull);
  EXPECT_EQ(fixture.queue.Reserve(548576, slow).AheadBytes(), kBlock);
}

// What an address queued counts as its own until the forwarder lets it go: it is never taken
// back, the address that has most queued is refused rather than ending another's request (said
// once on "critical"), and once let go it counts no more.
TEST(QueryResultQueueTest, QueuedResultsCountAsTheirAddresssUntilLetGo) {
  LogRecorder log{kCriticalChannel};
  QueueFixture fixture;
  fixture.SetMemoryLimit(1);  // 1,048,576 bytes
  const IPAddress flood = IPAddress::Parse(UText<UTF8>("127.0.0.3"));
  const IPAddress child = IPAddress::Parse(UText<UTF8>("::1"));
  {
    QueryResultQueue::Reservation queued = fixture.queue.Reserve(600000, flood);
    fixture.queue.Append(EntryOfWeight(600000, 'f'), queued);
  }
  QueryResultQueue::Reservation slow = fixture.queue.Reserve(400000, child);
  slow.Cover(300000);
  // 148,576 left beside what is written; the child holds less than the flood's network.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(fixture.queue.Reserve(150000, flood), QueryResultQueueFull);
  }
  EXPECT_EQ(log.LinesOn(kCriticalChannel),
            std::vector<std::string>{"Fast results queue: refused a request of 127.0.0.0/24: the "
                                     "queue and what its network holds of it leave no room for it"});
  slow.Cover(400000);
  // Taken by the forwarder, the flood's results count as its own until they are let go.
  QueryResultQueue::Entries taken = fixture.queue.Take(0);
  EXPECT_EQ(Marks(taken), std::vector<char>({'f'}));
  EXPECT_THROW(fixture.queue.Reserve(150000, flood), QueryResultQueueFull);
  fixture.queue.LetGo(std::move(taken));
  EXPECT_EQ(fixture.queue.Reserve(150000, flood).AheadBytes(), QueryResultQueue::kBlockBytes);
}

// Queues an entry of `weight` for a request of `poster`.
void QueueFrom(QueryResultQueue& queue, const IPAddress& poster, std::size_t weight, char mark) {
  QueryResultQueue::Reservation reservation = queue.Reserve(weight, poster);
  queue.Append(EntryOfWeight(weight, mark), reservation);
}

// What the forwarder took counts once, as its poster's, whatever becomes of it: put back after a
// failed batch, parted into halves, marked refused again, its refusal forgotten, let go.
TEST(QueryResultQueueTest, TakenResultsCountOnceUntilLetGo) {
  using Counts = std::vector<std::uint64_t>;
  QueueFixture fixture;
  const IPAddress poster = IPAddress::Parse(UText<UTF8>("127.0.5.3"));
  QueueFrom(fixture.queue, poster, 1000, 'a');
  QueueFrom(fixture.queue, poster, 1000, 'b');
  const auto counts = [&] {
    return Counts{fixture.queue.TotalBytes(), fixture.queue.QueuedBytes(),
                  fixture.queue.OwnedBytesForTest(), fixture.queue.RefusedBytesForTest()};
  };
  QueryResultQueue::Entries taken = fixture.queue.Take(0);
  EXPECT_EQ(counts(), (Counts{2000, 0, 2000, 0}));
  fixture.queue.MarkRefused(taken, true);
  EXPECT_EQ(counts(), (Counts{2000, 0, 2000, 2000}));
  QueryResultQueue::Entries half;
  half.splice(half.end(), taken, taken.begin());
  fixture.queue.MarkRefused(half, true);  // a half refused again
  EXPECT_EQ(counts(), (Counts{2000, 0, 2000, 2000}));
  fixture.queue.MarkRefused(taken, false);  // forgotten
  EXPECT_EQ(counts(), (Counts{2000, 0, 2000, 1000}));
  fixture.queue.MarkRefused(taken, true);
  fixture.queue.PutBack(std::move(taken));
  EXPECT_EQ(counts(), (Counts{2000, 1000, 2000, 1000})) << "put back, refused no more";
  fixture.queue.LetGo(std::move(half));
  EXPECT_EQ(counts(), (Counts{1000, 1000, 1000, 0}));
  taken = fixture.queue.Take(0);
  EXPECT_EQ(Marks(taken), std::vector<char>({'b'}));
  fixture.queue.MarkRefused(taken, true);
  fixture.queue.LetGo(std::move(taken));
  EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
}

// The network of a poster whose results the parent refused, held apart by the forwarder, is
// refused at its door once they reach half the limit, or when its request would enter the last
// eighth while it holds at least half of what the network holding most holds (said once, with its
// cause); another network, and results held only for an outage or whose refusal was forgotten, are
// judged as before.
TEST(QueryResultQueueTest, TheNetworkOfRefusedResultsIsRefusedAtItsDoor) {
  struct Case {
    const char* name;
    std::size_t posterWeight;  // taken by the forwarder
    bool refused;              // and held apart as refused
    bool forgotten;            // then that refusal forgotten
    std::size_t otherWeight;   // queued by another network
    std::uint64_t posterAsk;
    const char* line;  // the refusal's line, or none: admitted
    std::size_t mixedWeight = 0;  // of a third network, in the same batch as the poster's
    std::size_t heavyWeight = 0;  // refused results of a third network, held apart on their own
  };
  const Case cases[] = {
      {"RefusedResultsReachHalfTheLimit", 524288, true, false, 0, 1000,
       "Fast results queue: refused a request of 127.0.5.0/24: its network holds 524288 bytes of "
       "fast results the parent refused, held apart by the forwarder, and they reach half the "
       "queue's limit (524288 bytes)"},
      {"BelowHalfAndBesideTheLastEighth", 100000, true, false, 700000, 100000, nullptr},
      {"AskWouldEnterTheLastEighth", 100000, true, false, 700000, 200000,
       "Fast results queue: refused a request of 127.0.5.0/24: its network holds 100000 bytes of "
       "fast results the parent refused, held apart by the forwarder, and the queue's last eighth "
       "(131072 bytes) stays open to networks holding less of them (the most one holds: 100000 "
       "bytes)"},
      {"HeldForAnOutageOnly", 600000, false, false, 0, 1000, nullptr},
      {"RefusalForgotten", 600000, true, true, 0, 1000, nullptr},
      // A refused batch of two networks' results is evidence against neither.
      {"ABatchOfTwoNetworksRefused", 600000, true, false, 0, 1000, nullptr, 1000},
      // By how much, not whether: into the last eighth, a network holding a small part of what
      // another holds of refused results is let in.
      {"AskIntoTheLastEighthHoldingLittleBesideTheMost", 10000, true, false, 500000, 120000,
       nullptr, 0, 300000},
  };
  const IPAddress poster = IPAddress::Parse(UText<UTF8>("127.0.5.3"));
  const IPAddress other = IPAddress::Parse(UText<UTF8>("127.0.1.2"));
  const IPAddress ownMachine = IPAddress::Parse(UText<UTF8>("127.0.0.1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log{kCriticalChannel};
    QueueFixture fixture;
    fixture.SetMemoryLimit(1);  // 1,048,576 bytes
    QueryResultQueue::Entries heavy;
    if (c.heavyWeight != 0) {
      QueueFrom(fixture.queue, IPAddress::Parse(UText<UTF8>("127.0.8.8")), c.heavyWeight, 'h');
      heavy = fixture.queue.Take(0);
      fixture.queue.MarkRefused(heavy, true);
    }
    QueueFrom(fixture.queue, poster, c.posterWeight, 'p');
    if (c.mixedWeight != 0) {
      QueueFrom(fixture.queue, IPAddress::Parse(UText<UTF8>("127.0.9.9")), c.mixedWeight, 'm');
    }
    QueryResultQueue::Entries held = fixture.queue.Take(0);
    fixture.queue.MarkRefused(held, c.refused);
    EXPECT_EQ(fixture.queue.RefusedBytesOf(poster) != 0, c.refused && c.mixedWeight == 0);
    if (c.forgotten) {
      fixture.queue.MarkRefused(held, false);
    }
    if (c.otherWeight != 0) {
      QueueFrom(fixture.queue, other, c.otherWeight, 'o');
    }
    for (int i = 0; i < 2; ++i) {
      if (c.line != nullptr) {
        EXPECT_THROW(fixture.queue.Reserve(c.posterAsk, poster), QueryResultQueueFull);
      } else {
        EXPECT_NO_THROW(fixture.queue.Reserve(c.posterAsk, poster));
      }
    }
    EXPECT_NO_THROW(fixture.queue.Reserve(100000, other));
    EXPECT_NO_THROW(fixture.queue.Reserve(100000, ownMachine));
    EXPECT_EQ(log.LinesOn(kCriticalChannel),
              c.line == nullptr ? std::vector<std::string>() : std::vector<std::string>{c.line});
    // Once the parent took them, the poster is judged as any other.
    fixture.queue.LetGo(std::move(held));
    EXPECT_NO_THROW(fixture.queue.Reserve(c.posterAsk, poster));
    fixture.queue.LetGo(std::move(heavy));
  }
}

TEST(QueryResultQueueTest, ConcurrentAppendsAgainstATakeLoopLoseNothing) {
  QueueFixture fixture;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1250;
  std::atomic<int> writersLeft{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&fixture, &writersLeft] {
      for (int i = 0; i < kPerThread; ++i) {
        fixture.queue.Append(EntryOfWeight(100));
      }
      --writersLeft;
    });
  }
  std::size_t taken = 0;
  while (writersLeft.load() > 0 || fixture.queue.TotalBytes() > 0) {
    taken += LetGo(fixture.queue, fixture.queue.Take(1000)).size();
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  taken += LetGo(fixture.queue, fixture.queue.Take(0)).size();
  EXPECT_EQ(taken, std::size_t{kThreads * kPerThread});
  EXPECT_EQ(fixture.queue.TotalBytes(), 0u);
}

}  // namespace
