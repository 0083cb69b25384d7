#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ReportUpload/Forwarding/PostFastResultsForwarder.h"
#include "Relay/ReportUpload/Buffer/Errors.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Platform/RetrySchedule.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/Relay/ForwarderTestSupport.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

std::size_t LinesContaining(const LogRecorder& log, const std::string& text) {
  const std::vector<std::string> lines = log.Lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

IPAddress Address(const char* text) { return IPAddress::Parse(UText<UTF8>(text)); }

// The fast forwarder's thread on a fake clock against a fake parent.
struct ForwarderFixture : ForwarderThreadFixture {
  ~ForwarderFixture() { Stop(); }
  void Start() {
    forwarder.emplace(settings, requester, stop, parentFailed, queue, bodyLimit,
                      ForwarderBackOffOf(settings), Pace(), setAside, randomBits);
    thread = Thread(*forwarder);
  }
  void Queue(std::uint32_t kind, const std::string& text) {
    queue.Append(QueryResultEntry{kind, CopiedUString<UTF8>(text)});
  }
  // Queued by a request of `poster`, as intake queues it.
  void QueueFrom(const IPAddress& poster, std::uint32_t kind, const std::string& text) {
    QueryResultEntry entry{kind, CopiedUString<UTF8>(text)};
    QueryResultQueue::Reservation reservation = queue.Reserve(entry.Weight(), poster);
    queue.Append(std::move(entry), reservation);
  }
  void SetMemoryLimit(std::int32_t megabytes) {
    EXPECT_TRUE(WriteConfigurationNumber(kClientSettings, "VYDRelay", "Query",
                                         "ResultsMemoryLimit", megabytes));
  }
  // What the queue counts: in all, still queued, as their posters', as refused results.
  std::vector<std::uint64_t> Counts() {
    return {queue.TotalBytes(), queue.QueuedBytes(), queue.OwnedBytesForTest(),
            queue.RefusedBytesForTest()};
  }

  QueryResultQueue queue{bodyLimit};
  TestFileLocations locations{scratch.Path("relay")};
  VolumeRoom room{[](const FileLocation&) { return VolumeSpace{1ull << 40, 1ull << 39}; }};
  SetAsideBatches setAside{locations, settings, room};
  std::optional<PostFastResultsForwarder> forwarder;
};

TEST(PostFastResultsForwarderTest, BatchHoldsAContainerOfPlainResultsThenTheOthersAsTheyStand) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::string>> entries;
    std::vector<std::vector<std::string>> expected;  // per section: inner sections, or {as-is}
  };
  const std::string compressed("##SC001\0\0\0\0\0xyz", 15);
  const Case cases[] = {
      {{{0, "first"}, {1, compressed}, {0, "second"}}, {{"first", "second"}, {compressed}}},
      {{{1, compressed}}, {{compressed}}},  // no inner container without plain results
  };
  for (const Case& c : cases) {
    ForwarderFixture fixture;
    for (const auto& [kind, text] : c.entries) {
      fixture.Queue(kind, text);
    }
    fixture.Start();
    fixture.Settle(1);
    ASSERT_EQ(fixture.parent.Requests().size(), 1u);
    const FakeRequest request = fixture.parent.Requests().front();
    EXPECT_EQ(request.Field("Content-type"), "application/x-tarvok-itclient-query");
    const std::vector<std::string> sections = Sections(ContainerContent(request.body));
    ASSERT_EQ(sections.size(), c.expected.size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (c.expected[i].size() == 1 && c.expected[i][0] == compressed) {
        EXPECT_EQ(sections[i], compressed);
      } else {
        EXPECT_EQ(Sections(ContainerContent(sections[i])), c.expected[i]);
      }
    }
    EXPECT_FALSE(fixture.Failed());
    EXPECT_EQ(fixture.queue.TotalBytes(), 0u);
  }
}

TEST(PostFastResultsForwarderTest, AFailedBatchIsPostedAgainUnchangedAndNeverGivenUp) {
  ForwarderFixture fixture;
  // Past the give-up interval too, the back-off stays: all ones make each delay its longest, so
  // the fake clock moves for each.
  fixture.randomBits.Set(FixedRandomBits::kHighest);
  LogRecorder log{kCriticalChannel};
  fixture.settings.postTimeout = 1 * kSecond;  // give up after 6 s
  fixture.parent.SetDefaultReply(FakeReply::Answer(500, "Internal Server Error"));
  fixture.Queue(0, "result");
  fixture.Start();
  fixture.Settle(1);
  EXPECT_TRUE(fixture.Failed());
  fixture.Queue(0, "later");
  for (std::size_t i = 2; i <= 5; ++i) {
    fixture.NextCycle(i);
  }
  const std::vector<std::string> bodies = fixture.Bodies();
  ASSERT_EQ(bodies.size(), 5u);
  for (const std::string& body : bodies) {
    EXPECT_EQ(body, bodies.front());
  }
  EXPECT_TRUE(
      log.WaitForLineContaining(" s: fast results are kept and posted again until it does"));
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("Deleting"), std::string::npos) << line;
  }

  fixture.parent.SetDefaultReply(Accepted());
  fixture.NextCycle(6);  // the kept batch
  fixture.NextCycle(7);  // then the entry that waited
  ASSERT_EQ(fixture.Bodies().size(), 7u);
  EXPECT_EQ(fixture.Bodies()[5], bodies.front());
  EXPECT_EQ(Sections(ContainerContent(Sections(ContainerContent(fixture.Bodies()[6])).at(0))),
            std::vector<std::string>({"later"}));
  EXPECT_FALSE(fixture.Failed());
}

// A fast batch the parent refuses is parted at once, by network and then in halves of its
// results, until the refused result stands alone: the others go in the same cycle, and the one
// refused alone is set aside as a file of the debug directory once refused again after the parent
// took another, said once. A parent that took results of two networks and then refuses every
// batch of theirs makes the road's fault (the flag, the line), nothing is set aside, and
// everything goes once it takes them.
TEST(PostFastResultsForwarderTest, ARefusedFastBatchNeverStopsTheResultsBehindIt) {
  for (const bool everyBatch : {true, false}) {
    SCOPED_TRACE(everyBatch ? "every batch refused" : "one result refused");
    ForwarderFixture fixture;
    fixture.randomBits.Set(FixedRandomBits::kHighest);
    fixture.settings.postTimeout = 1 * kSecond;  // give up after 6 s
    LogRecorder log{kCriticalChannel};
    std::mutex lock;
    bool refusingAll = everyBatch;
    std::map<std::string, int> taken;
    fixture.parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
      const std::lock_guard<std::mutex> hold(lock);
      if (refusingAll || request.body.find("refused result") != std::string::npos) {
        return FakeReply::Answer(400, "Bad Request");
      }
      for (const std::string& section : Sections(ContainerContent(request.body))) {
        ++taken[section];
      }
      return Accepted();
    });
    const auto takenNow = [&] {
      const std::lock_guard<std::mutex> hold(lock);
      return taken;
    };
    const std::string debug = fixture.locations.BufferPath() + "/Debug";
    std::map<std::string, int> queued;
    const auto queueFrom = [&](const char* poster, const std::string& result) {
      fixture.QueueFrom(Address(poster), 1, result);
      queued[result] = 1;
    };
    const auto queue = [&](const std::string& result) { queueFrom("127.0.5.3", result); };
    if (everyBatch) {
      // The parent takes a result of each network, then refuses every batch.
      refusingAll = false;
      queue("result 0");
      queueFrom("127.0.6.3", "result of another network");
      fixture.Start();
      fixture.Park();
      {
        const std::lock_guard<std::mutex> hold(lock);
        refusingAll = true;
      }
      int cycle = 1;
      for (; cycle < 12 && !fixture.Failed(); ++cycle) {
        queueFrom(cycle % 2 == 0 ? "127.0.5.3" : "127.0.6.3", "result " + std::to_string(cycle));
        fixture.clock.RunNext();
        fixture.Park();
      }
      EXPECT_EQ(cycle, 3) << "the second cycle of refusals of networks the parent took";
      EXPECT_TRUE(fixture.Failed());
      EXPECT_TRUE(log.WaitForLineContaining(
          "PostResultsForwarder: the parent refuses every batch and takes none (Unexpected HTTP "
          "response: 400 Bad Request from "));
      EXPECT_TRUE(FilesIn(debug).empty());
      // The probe: one post a network, a network new at the fault's first; what it holds counts
      // as its posters' refused results, the new network's too.
      queueFrom("127.0.7.3", "result of a network new at the fault");
      const std::size_t requests = fixture.parent.Requests().size();
      fixture.clock.RunNext();
      fixture.Park();
      EXPECT_EQ(fixture.parent.Requests().size(), requests + 3);
      EXPECT_EQ(fixture.queue.RefusedBytesOf(Address("127.0.7.3")),
                QueryResultEntry(1, CopiedUString<UTF8>("result of a network new at the fault"))
                    .Weight());
      EXPECT_EQ(fixture.queue.RefusedBytesForTest(),
                fixture.queue.TotalBytes() - fixture.queue.QueuedBytes());
      {
        const std::lock_guard<std::mutex> hold(lock);
        refusingAll = false;
      }
      for (int cycle = 0; cycle < 4 && takenNow() != queued; ++cycle) {
        fixture.clock.RunNext();
        fixture.Park();
      }
      EXPECT_EQ(takenNow(), queued);
      EXPECT_TRUE(FilesIn(debug).empty());
    } else {
      queue("first result");
      fixture.Queue(1, "refused result");
      queue("later result");
      fixture.Start();
      fixture.Park();
      EXPECT_EQ(takenNow(), queued) << "the others go in the same cycle";
      // Refused again alone once the parent took another since: set aside.
      queue("next result");
      fixture.clock.RunNext();
      fixture.Park();
      const std::map<std::string, std::string> aside = FilesIn(debug);
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(aside.begin()->first, "fast-http400-01");
      EXPECT_EQ(Sections(ContainerContent(aside.begin()->second)),
                std::vector<std::string>({"refused result"}));
      // Said at the pass that posts it again.
      fixture.CycleUntil([&] { return LinesContaining(log, "set aside ") != 0; }, 150);
      EXPECT_EQ(LinesContaining(log,
                                "PostResultsForwarder: set aside 1 fast result of posters not "
                                "known, the first as " +
                                    debug +
                                    "/fast-http400-01: the parent refused each alone "
                                    "(Unexpected HTTP response: 400 Bad Request) while it "
                                    "took others; they are posted again every 6 s"),
                1u)
          << testing::PrintToString(log.Lines());
      queue("last result");
      fixture.clock.RunNext();
      fixture.Park();
      EXPECT_EQ(takenNow(), queued);
    }
    EXPECT_FALSE(fixture.Failed());
    EXPECT_EQ(fixture.queue.TotalBytes(), 0u);
  }
}

// A parent refusing every batch that holds a result of one client: twenty queued at once, then
// two a cycle, then none while the parent still refuses them, beside a result of another /24 every
// third cycle: each of the other's reaches it within two cycles, the road is never at fault, and
// the refused ones end aside, each alone, in one line for their network.
TEST(PostFastResultsForwarderTest, AStreamOfOneNetworksRefusedResultsNeverStopsAnothers) {
  ForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  std::mutex lock;
  std::map<std::string, int> taken;
  fixture.parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::lock_guard<std::mutex> hold(lock);
    if (request.body.find("refused") != std::string::npos) {
      return FakeReply::Answer(400, "Bad Request");
    }
    for (const std::string& section : Sections(ContainerContent(request.body))) {
      ++taken[section];
    }
    return Accepted();
  });
  int refused = 0;
  const std::string debug = fixture.locations.BufferPath() + "/Debug";
  RunRefusedStreamTrial(
      fixture,
      {.log = log,
       .refusedNetwork = "127.0.5.0/24",
       .poison =
           [&] {
             fixture.QueueFrom(Address("127.0.5.3"), 1, "refused " + std::to_string(refused++));
           },
       .start = [&] { fixture.Start(); },
       .clean = [&](const std::string& name) { fixture.QueueFrom(Address("127.0.6.3"), 1, name); },
       .taken =
           [&](const std::string& name) {
             const std::lock_guard<std::mutex> hold(lock);
             return taken[name];
           },
       .aside = [&] { return FilesIn(debug).size(); }});
}

// Two and twenty /24s whose every result the parent refuses, beside an honest /24 (one of whose
// results it refuses) and the relay's own machine: the road is never at fault, every honest result
// and every one of the relay's own reaches the parent within two cycles, and the relay's own
// machine is never refused at the queue's door.
TEST(PostFastResultsForwarderTest, NetworksWhoseEveryResultIsRefusedNeverStopAnHonestOne) {
  for (const int hostile : {2, 20}) {
    SCOPED_TRACE(hostile);
    ForwarderFixture fixture;
    std::mutex lock;
    std::map<std::string, int> taken;
    fixture.parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
      const std::lock_guard<std::mutex> hold(lock);
      if (request.body.find("bad ") != std::string::npos ||
          request.body.find("refused") != std::string::npos) {
        return FakeReply::Answer(400, "Bad Request");
      }
      for (const std::string& section : Sections(ContainerContent(request.body))) {
        ++taken[section];
      }
      return Accepted();
    });
    RunManyNetworksTrial(
        fixture,
        {.hostile = hostile,
         .poison =
             [&](int network, const std::string& name) {
               const std::string from = "10.100." + std::to_string(network) + ".7";
               fixture.QueueFrom(Address(from.c_str()), 1, name);
             },
         .honest =
             [&](const std::string& name) { fixture.QueueFrom(Address("10.2.0.9"), 1, name); },
         .own = [&](const std::string& name) { fixture.QueueFrom(Address("127.0.0.1"), 1, name); },
         .start = [&] { fixture.Start(); },
         .taken =
             [&](const std::string& name) {
               const std::lock_guard<std::mutex> hold(lock);
               return taken[name];
             },
         .ownAdmitted =
             [&] {
               try {
                 fixture.queue.Reserve(1000, Address("127.0.0.1"));
                 return true;
               } catch (const QueryResultQueueFull&) {
                 return false;
               }
             }});
  }
}

// What the forwarder holds for a refusal of one network's results counts as that network's
// refused results at the queue's door, also while the parent takes nothing and at a fault, until
// they go; a refusal of the road (403) charges nobody.
TEST(PostFastResultsForwarderTest, WhatIsHeldForARefusalIsChargedToItsNetworkAtTheDoor) {
  for (const int status : {400, 403}) {
    SCOPED_TRACE(status);
    ForwarderFixture fixture;
    fixture.parent.SetDefaultReply(FakeReply::Answer(status, "Refused"));
    fixture.QueueFrom(Address("10.7.0.1"), 1, "held");
    fixture.Start();
    fixture.Park();
    for (int cycle = 0; cycle < 4; ++cycle) {
      fixture.QueueFrom(Address("10.7.0.1"), 1, "held " + std::to_string(cycle));
      fixture.clock.RunNext();
      fixture.Park();
      if (status == 400) {
        EXPECT_EQ(fixture.queue.RefusedBytesForTest(),
                  fixture.queue.TotalBytes() - fixture.queue.QueuedBytes());
        EXPECT_NE(fixture.queue.RefusedBytesForTest(), 0u);
      } else {
        EXPECT_EQ(fixture.queue.RefusedBytesForTest(), 0u);
      }
    }
  }
}

// A parent asking for a slower pace (429 with "Retry-After: 10") refuses no result: nothing is
// held apart as refused or set aside, no network is refused at the queue's door for it, the flag
// stays clear, and the results wait in the queue, counted, to go in one larger batch at its pace.
TEST(PostFastResultsForwarderTest, ARequestToSlowDownRefusesNoResult) {
  ForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  fixture.parent.SetDefaultReply(
      FakeReply::Answer(429, "Too Many Requests", "", {"Retry-After: 10"}));
  fixture.QueueFrom(Address("127.0.5.3"), 1, "first");
  fixture.Start();
  fixture.Park();
  for (int i = 0; i < 5; ++i) {
    fixture.QueueFrom(Address("127.0.5.3"), 1, "more " + std::to_string(i));
    fixture.clock.RunNext();
    fixture.Park();
    EXPECT_EQ(fixture.queue.RefusedBytesForTest(), 0u);
    EXPECT_FALSE(fixture.Failed());
  }
  const std::vector<FakeRequest> asked = fixture.parent.Requests();
  ASSERT_GE(asked.size(), 2u);
  for (std::size_t i = 1; i < asked.size(); ++i) {
    EXPECT_GE(asked[i].body.size(), asked[i - 1].body.size()) << "what came meanwhile joins it";
  }
  EXPECT_NO_THROW(fixture.queue.Reserve(1000, Address("127.0.5.3")));
  EXPECT_TRUE(FilesIn(fixture.locations.BufferPath() + "/Debug").empty());
  fixture.parent.SetDefaultReply(Accepted());
  for (int cycle = 0; cycle < 3 && fixture.queue.TotalBytes() != 0; ++cycle) {
    fixture.clock.RunNext();
    fixture.Park();
  }
  EXPECT_EQ(fixture.queue.TotalBytes(), 0u);
  const std::vector<std::string> last = Sections(ContainerContent(fixture.Bodies().back()));
  EXPECT_EQ(last.size(), 6u) << "one batch of all";
  EXPECT_EQ(LinesContaining(log,
                            "PostResultsForwarder: the parent asks this relay to slow down "
                            "(Unexpected HTTP response: 429 Too Many Requests from "),
            1u);
}

using Counts = std::vector<std::uint64_t>;

// One client's twenty results the parent refuses for good, past the bound of what is set aside
// (one file here): they stay counted in the queue as their poster's and as refused, so its network
// is refused at its door, while another /24's results and the relay's own machine are let in and
// forwarded; once the parent takes them, nothing stays counted.
TEST(PostFastResultsForwarderTest, RefusedResultsStayTheirPostersAndRefuseOnlyTheirNetwork) {
  ForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  fixture.SetMemoryLimit(1);  // 1,048,576 bytes
  fixture.settings.bufferMaxCount = 2;  // one file set aside
  fixture.settings.postTimeout = 1 * kSecond;  // posted again every 6 s
  std::mutex lock;
  bool refusing = true;
  std::map<std::string, int> taken;
  fixture.parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::lock_guard<std::mutex> hold(lock);
    if (refusing && request.body.find("refused") != std::string::npos) {
      return FakeReply::Answer(400, "Bad Request");
    }
    for (const std::string& section : Sections(ContainerContent(request.body))) {
      ++taken[section.substr(0, section.find(' ', section.find(' ') + 1))];  // two words
    }
    return Accepted();
  });
  const auto takenOf = [&](const std::string& name) {
    const std::lock_guard<std::mutex> hold(lock);
    return taken[name];
  };
  const IPAddress poster = Address("127.0.5.3");
  const IPAddress other = Address("127.0.1.2");
  const IPAddress ownMachine = Address("127.0.0.1");
  constexpr std::uint64_t kWeight = 28000;
  for (int i = 0; i < 20; ++i) {
    fixture.QueueFrom(poster, 1,
                      "refused " + std::to_string(i + 10) + " " + std::string(kWeight - 95, 'x'));
  }
  const std::string debug = fixture.locations.BufferPath() + "/Debug";
  fixture.Start();
  fixture.Park();
  int fresh = 0;
  const auto freshCycle = [&] {
    const std::string name = "fresh " + std::to_string(fresh++);
    fixture.QueueFrom(other, 1, name + " result");
    fixture.clock.RunNext();
    fixture.Park();
    EXPECT_EQ(takenOf(name), 1);
  };
  for (int cycle = 0; cycle < 40 && fixture.queue.RefusedBytesForTest() != 19 * kWeight;
       ++cycle) {
    freshCycle();
  }
  EXPECT_EQ(FilesIn(debug).size(), 1u);
  EXPECT_EQ(fixture.Counts(), (Counts{19 * kWeight, 0, 19 * kWeight, 19 * kWeight}));
  EXPECT_THROW(fixture.queue.Reserve(1000, poster), QueryResultQueueFull);
  EXPECT_EQ(LinesContaining(log, "Fast results queue: refused a request of 127.0.5.0/24: its "
                                 "network holds 532000 bytes of fast results the parent refused, "
                                 "held apart by the forwarder, and they reach half the queue's "
                                 "limit (524288 bytes)"),
            1u);
  EXPECT_NO_THROW(fixture.queue.Reserve(100000, ownMachine));
  freshCycle();  // the other /24 is let in and its results go on
  EXPECT_FALSE(fixture.Failed());

  {
    const std::lock_guard<std::mutex> hold(lock);
    refusing = false;
  }
  // With nobody else posting, those held apart and left in place go at the next pass over what is
  // set aside, within its spacing, and the poster's network is let in.
  const std::int64_t mended = fixture.clock.MonotonicMicroseconds();
  while (fixture.queue.TotalBytes() != 0 &&
         fixture.clock.MonotonicMicroseconds() - mended <= fixture.forwarder->ResendSpacing()) {
    fixture.clock.RunNext();
    fixture.Park();
  }
  EXPECT_EQ(fixture.Counts(), (Counts{0, 0, 0, 0}));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(takenOf("refused " + std::to_string(i + 10)), 1) << i;
  }
  EXPECT_TRUE(FilesIn(debug).empty());
  EXPECT_NO_THROW(fixture.queue.Reserve(1000, poster));
  // What went is held no more: the passes after it fail nothing.
  const std::size_t said = log.Lines().size();
  for (int cycle = 0; cycle < 6; ++cycle) {
    freshCycle();
  }
  EXPECT_FALSE(fixture.Failed());
  EXPECT_EQ(log.Lines().size(), said) << testing::PrintToString(log.Lines());
}

// A batch held while the parent cannot take it still counts against the limit as its poster's:
// another network's request that would pass the limit beside it is refused for the share, the
// poster is no refused one, and everything counts no more once the parent took it.
TEST(PostFastResultsForwarderTest, ABatchHeldAcrossAnOutageCountsAgainstTheLimit) {
  ForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  fixture.SetMemoryLimit(1);  // 1,048,576 bytes
  fixture.parent.SetDefaultReply(FakeReply::Answer(500, "Internal Server Error"));
  const IPAddress poster = Address("127.0.5.3");
  const IPAddress other = Address("127.0.1.2");
  fixture.QueueFrom(poster, 1, std::string(600000 - 84, 'p'));
  fixture.Start();
  fixture.Settle(1);
  EXPECT_TRUE(fixture.Failed());
  EXPECT_EQ(fixture.Counts(), (Counts{600000, 0, 600000, 0}));
  EXPECT_THROW(fixture.queue.Reserve(600000, other), QueryResultQueueFull);
  EXPECT_NO_THROW(fixture.queue.Reserve(1000, poster));
  EXPECT_EQ(LinesContaining(log, "Fast results queue: refused a request of 127.0.1.0/24: the "
                                 "queue and what its network holds of it leave no room for it"),
            1u);

  fixture.parent.SetDefaultReply(Accepted());
  fixture.NextCycle(2);
  EXPECT_EQ(fixture.Counts(), (Counts{0, 0, 0, 0}));
  EXPECT_NO_THROW(fixture.queue.Reserve(600000, other));
}

// A batch whose building failed puts its results back counted once, and results dropped as
// unsendable (the body limit shrank under them) count no more.
TEST(PostFastResultsForwarderTest, ResultsPutBackOrDroppedCountOnce) {
  ForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  fixture.settings.certificate = TestCertificateBuilder().Build().certificate;  // EC: refused
  const IPAddress poster = Address("127.0.5.3");
  fixture.QueueFrom(poster, 0, std::string(20000, 'a'));
  fixture.QueueFrom(poster, 1, std::string(20000, 'b'));
  fixture.Start();
  fixture.Settle(0);
  EXPECT_TRUE(fixture.Failed());
  EXPECT_EQ(fixture.Counts(), (Counts{40168, 40168, 40168, 0}));

  fixture.settings.certificate = AutoX509();
  fixture.bodyLimit.Set(10000);
  EXPECT_TRUE(fixture.CycleUntil([&] { return fixture.queue.TotalBytes() == 0; }, 4));
  EXPECT_EQ(fixture.Counts(), (Counts{0, 0, 0, 0}));
  EXPECT_EQ(LinesContaining(log, "Fast result of 20000 bytes dropped"), 2u);
  EXPECT_TRUE(fixture.parent.Requests().empty());
}

// A parent whose body limit (3,000 bytes) lies below a batch of the results: after the 413 the
// batches are built below the size it refused and every result reaches it, the road never at
// fault; once its limit rose, batches grow again after the spacing.
TEST(PostFastResultsForwarderTest, TheBodyLimitIsLearntAndTriedLargerAgain) {
  ForwarderFixture fixture;
  std::mutex lock;
  std::uint64_t limit = 3000;
  std::map<std::string, int> taken;
  fixture.parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::lock_guard<std::mutex> hold(lock);
    if (request.body.size() > limit) {
      return FakeReply::Answer(413, "Payload Too Large");
    }
    for (const std::string& section : Sections(ContainerContent(request.body))) {
      ++taken[section];
    }
    return Accepted();
  });
  const auto queue = [&](const std::string& name, int count) {
    for (int i = 0; i < count; ++i) {
      fixture.Queue(1, name + " " + std::to_string(i) + std::string(600, 'x'));
    }
  };
  const auto takenCount = [&] {
    const std::lock_guard<std::mutex> hold(lock);
    return taken.size();
  };
  queue("first", 20);
  fixture.Start();
  fixture.Park();
  for (int cycle = 0; cycle < 4 && takenCount() < 20; ++cycle) {
    fixture.clock.RunNext();
    fixture.Park();
  }
  EXPECT_EQ(takenCount(), 20u);
  const auto tooLarge = [&] {
    std::size_t count = 0;
    for (const std::string& body : fixture.Bodies()) {
      count += body.size() > 3000 ? 1 : 0;
    }
    return count;
  };
  const std::size_t learning = tooLarge();
  queue("second", 20);
  for (int cycle = 0; cycle < 10 && takenCount() < 40; ++cycle) {
    fixture.clock.RunNext();
    fixture.Park();
  }
  EXPECT_EQ(takenCount(), 40u);
  EXPECT_EQ(tooLarge(), learning) << "no batch above the limit once it was learnt";
  EXPECT_FALSE(fixture.Failed());

  {
    const std::lock_guard<std::mutex> hold(lock);
    limit = 1 << 20;
  }
  const std::int64_t until =
      fixture.clock.MonotonicMicroseconds() + HeldApartItems::kBodyLimitRetrySpacing;
  while (fixture.clock.MonotonicMicroseconds() < until) {
    fixture.clock.RunNext();
    fixture.Park();
  }
  const std::size_t requests = fixture.parent.Requests().size();
  queue("third", 20);
  fixture.clock.RunNext();
  fixture.Park();
  EXPECT_EQ(takenCount(), 60u);
  EXPECT_EQ(fixture.parent.Requests().size(), requests + 1) << "one batch of the twenty";
}

// Plain results, packed in one compressed container, after a 413 taught a limit (3,000 bytes) on
// results that do not compress: the limit bounds the body as built, not the results' own bytes,
// so that one batch carries what fits in it rather than a batch per few results.
TEST(PostFastResultsForwarderTest, TheLearntLimitBoundsTheBodyAsBuilt) {
  ForwarderFixture fixture;
  std::mutex lock;
  std::set<std::string> taken;
  std::size_t tooLarge = 0;
  fixture.parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::lock_guard<std::mutex> hold(lock);
    if (request.body.size() > 3000) {
      ++tooLarge;
      return FakeReply::Answer(413, "Payload Too Large");
    }
    for (const std::string& section : Sections(ContainerContent(request.body))) {
      if (section.starts_with("##SC001")) {
        for (const std::string& result : Sections(ContainerContent(section))) {
          taken.insert(result);
        }
      } else {
        taken.insert(section);
      }
    }
    return Accepted();
  });
  const auto takenCount = [&] {
    const std::lock_guard<std::mutex> hold(lock);
    return taken.size();
  };
  for (int i = 0; i < 20; ++i) {
    fixture.Queue(1, "stored " + std::to_string(i) + std::string(600, 'x'));
  }
  fixture.Start();
  fixture.Park();
  for (int cycle = 0; cycle < 6 && takenCount() < 20; ++cycle) {
    fixture.clock.RunNext();
    fixture.Park();
  }
  ASSERT_EQ(takenCount(), 20u);
  std::size_t refused = 0;
  {
    const std::lock_guard<std::mutex> hold(lock);
    refused = tooLarge;
  }
  ASSERT_GT(refused, 0u) << "a limit was learnt";
  const std::size_t requests = fixture.parent.Requests().size();
  for (int i = 0; i < 40; ++i) {
    fixture.Queue(0, "plain " + std::to_string(i) + std::string(600, 'x'));
  }
  fixture.clock.RunNext();
  fixture.Park();
  EXPECT_EQ(takenCount(), 60u);
  EXPECT_EQ(fixture.parent.Requests().size(), requests + 1) << "one batch of the forty";
  const std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(tooLarge, refused) << "none above the limit once it was learnt";
}

TEST(PostFastResultsForwarderTest, BatchesStayWithinTheBodySizeLimit) {
  ForwarderFixture fixture;
  fixture.bodyLimit.Set(1 << 20);
  fixture.settings.queryResultSizeLimit = 0;  // as much as a body takes
  for (char mark = 'a'; mark < 'f'; ++mark) {
    fixture.Queue(0, std::string(700000, mark));
  }
  fixture.Start();
  fixture.Settle(1);
  for (std::size_t i = 2; i <= 5; ++i) {
    fixture.NextCycle(i);
  }
  std::vector<std::string> received;
  for (const std::string& body : fixture.Bodies()) {
    EXPECT_LE(body.size(), 1u << 20);
    for (const std::string& section : Sections(ContainerContent(body))) {
      for (const std::string& entry : Sections(ContainerContent(section))) {
        received.push_back(entry.substr(0, 1) + std::to_string(entry.size()));
      }
    }
  }
  EXPECT_EQ(received, std::vector<std::string>({"a700000", "b700000", "c700000", "d700000",
                                                "e700000"}));
}

TEST(PostFastResultsForwarderTest, EncryptionFailurePutsTheEntriesBackInOrder) {
  ForwarderFixture fixture;
  LogRecorder log{kCriticalChannel};
  fixture.settings.certificate = TestCertificateBuilder().Build().certificate;  // EC: refused
  fixture.Queue(0, "first");
  fixture.Queue(1, "second");
  fixture.Start();
  fixture.Settle(0);
  fixture.Stop();
  EXPECT_TRUE(fixture.parent.Requests().empty());
  EXPECT_TRUE(fixture.Failed());
  QueryResultQueue::Entries left = fixture.queue.Take(0);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left.front().text, UText<UTF8>("first"));
  EXPECT_EQ(left.back().text, UText<UTF8>("second"));
  EXPECT_EQ(left.back().kind, 1u);
}

TEST(PostFastResultsForwarderTest, EncryptsForTheMastheadCertificate) {
  ForwarderFixture fixture;
  CertificateAndKey masthead = TestCertificateBuilder().NewKey(TestKeyKind::kRSA2048).Build();
  fixture.settings.certificate = DuplicateX509(masthead.certificate.Get());
  fixture.Queue(1, "as is");
  fixture.Start();
  fixture.Settle(1);
  ASSERT_EQ(fixture.Bodies().size(), 1u);
  const std::string body = fixture.Bodies()[0];
  EXPECT_EQ(body.substr(0, 8), std::string("##SE001\0", 8));
  // libcrypto's own PKCS#7 decryption with the masthead's key gives the archive.
  EXPECT_EQ(Sections(Decrypted(body, masthead)), std::vector<std::string>({"as is"}));
}

TEST(PostFastResultsForwarderTest, TimingFollowsTheSettings) {
  struct Case {
    std::int64_t resultTimeLimit;
    std::int64_t postTimeout;
    std::int64_t minimumDelay;
    std::int64_t giveUp;
  };
  const Case cases[] = {
      {3 * kSecond, 600 * kSecond, 6 * kSecond, 3600 * kSecond},
      {200 * kSecond, 20000 * kSecond, 300 * kSecond, 86400 * kSecond},
  };
  for (const Case& c : cases) {
    ForwarderFixture fixture;
    fixture.settings.resultTimeLimit = c.resultTimeLimit;
    fixture.settings.postTimeout = c.postTimeout;
    PostFastResultsForwarder forwarder(
        fixture.settings, fixture.requester, fixture.stop, fixture.parentFailed, fixture.queue,
        fixture.bodyLimit, ForwarderBackOffOf(fixture.settings), fixture.Pace(), fixture.setAside);
    EXPECT_EQ(forwarder.MinimumDelay(), c.minimumDelay);
    EXPECT_EQ(forwarder.GiveUpInterval(), c.giveUp);
  }
  // Healthy cycles come an interval apart (random bits zero: no jitter); a failure waits the
  // minimum delay after its transfer (a millisecond here).
  ForwarderFixture fixture;
  const std::int64_t start = fixture.clock.MonotonicMicroseconds();
  fixture.Start();
  EXPECT_EQ(fixture.Settle(0), start + 3 * kSecond);
  fixture.parent.SetDefaultReply(FakeReply::Answer(500, "Error"));
  fixture.Queue(0, "x");
  fixture.clock.RunNext();
  EXPECT_EQ(fixture.Settle(1), start + 9 * kSecond + 1000);
}

}  // namespace
