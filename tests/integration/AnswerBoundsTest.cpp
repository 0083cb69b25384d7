// Every road of the relay's client against a hostile parent: each answers the road's request with
// a body without end, a body one byte over the road's limit, a trickle under the least rate, and,
// on a road with a deadline, a trickle above the least rate that would outlast it. Each row: the
// exchange fails with its reason, what the process makes on its heap and its resident memory grow
// by less than the road's limit plus 1 MiB while it runs, and the same road's next exchange,
// answered honestly, succeeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/HeapCount.h"
#include "tests/fakes/ResidentSize.h"
#include "tests/integration/ParentRoads.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An answer without end stops on its own after this much, so that a road without a bound ends too.
constexpr std::uint64_t kEndlessMostBytes = 64 * kMiB;
// What a road may take to fail before the row gives up on it and cuts the parent off.
constexpr std::chrono::seconds kLongestExchange{30};

// The process's resident memory, sampled every millisecond from its construction to Stop: the
// growth of the peak over the first reading. The rows' roads are the only ones at work, and each
// row's first exchange has made what every later one finds made (threads, connections, caches),
// so what grows is what the road holds.
class ResidentGrowth {
 public:
  ResidentGrowth() : base_(Held()), peak_(base_), sampler_([this] { Sample(); }) {}
  ~ResidentGrowth() { Stop(); }
  ResidentGrowth(const ResidentGrowth&) = delete;
  ResidentGrowth& operator=(const ResidentGrowth&) = delete;

  std::uint64_t Stop() {
    if (sampler_.joinable()) {
      done_ = true;
      sampler_.join();
    }
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  static std::uint64_t Held() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  void Sample() {
    while (!done_) {
      peak_ = std::max(peak_.load(), Held());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    peak_ = std::max(peak_.load(), Held());
  }

  const std::uint64_t base_;
  std::atomic<std::uint64_t> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

class AnswerBoundsTest : public ::testing::TestWithParam<RoadRow> {
 protected:
  // One exchange of the road with `reply` as the parent's answer to its request (its other
  // requests get the honest answer), cut off by stopping the parent after kLongestExchange.
  Outcome Run(Road& road, const FakeReply& reply) {
    world_.parent.Enqueue(reply);
    std::future<Outcome> exchange = std::async(std::launch::async, [&] { return road.Exchange(); });
    if (exchange.wait_for(kLongestExchange) != std::future_status::ready) {
      ADD_FAILURE() << "the exchange went on for " << kLongestExchange.count() << " s";
      world_.parent.Stop();
    }
    return exchange.get();
  }

  World world_;
};

TEST_P(AnswerBoundsTest, AHostileAnswerFailsTheExchangeWithinItsBoundsAndTheRoadGoesOn) {
  const std::unique_ptr<Road> road = GetParam().make(world_);
  world_.parent.SetDefaultReply(road->Honest());
  // The first exchange makes what every later one finds made (connections, caches, files).
  const Outcome first = Run(*road, road->Honest());
  ASSERT_TRUE(first.succeeded) << first.said;
  ASSERT_FALSE(world_.requester.Asked().empty());
  EXPECT_EQ(world_.requester.Asked().back().bounds.answerLimitBytes, road->Limit());
  EXPECT_EQ(world_.requester.Asked().back().bounds.deadline, road->Deadline());
  EXPECT_EQ(world_.requester.Asked().back().bounds.deadlineBodyBytesPerSecond,
            road->DeadlineBodyRate());

  const struct {
    const char* name;
    FakeReply reply;
    std::string reason;
  } answers[] = {
      {"Endless", road->Endless(kEndlessMostBytes), road->TooLargeText()},
      {"OneByteOver", road->OneByteOver(), road->TooLargeText()},
      // A hundred bytes a second, where the least rate asks 1,024.
      {"Trickle", road->Trickle(), "HTTP Error 28: Timeout was reached: the exchange "},
      // Some 2,000 bytes a second, which would take the road's 1 MiB some nine minutes.
      {"TrickleAboveTheLeastRate", road->TrickleAboveTheLeastRate(),
       "HTTP Error 28: Timeout was reached: the exchange passed its deadline of "},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.name);
    const bool beyondTheDeadline = answer.reason.find("deadline") != std::string::npos;
    if (beyondTheDeadline && road->Deadline() == 0) {
      continue;
    }
    const HeapCount made;
    ResidentGrowth resident;
    const auto start = std::chrono::steady_clock::now();
    const Outcome hostile = Run(*road, answer.reply);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::uint64_t growth = resident.Stop();
    EXPECT_FALSE(hostile.succeeded);
    EXPECT_THAT(hostile.said, HasSubstr(answer.reason));
    EXPECT_LT(made.PeakGrowthBytes(), road->Limit() + kMiB);
    if (beyondTheDeadline) {
      // Ended by the deadline (a tenth of the road's here), said once on the parent roads' line
      // when the road goes up the tree.
      EXPECT_GE(took, std::chrono::microseconds(road->Deadline() / kTimeDivisor));
      std::size_t lines = 0;
      std::istringstream said(hostile.said);
      for (std::string line; std::getline(said, line);) {
        lines += line.find("Exchange with the parent relay at ") != std::string::npos &&
                 line.find("passed its deadline") != std::string::npos;
      }
      EXPECT_EQ(lines, road->IsUpTheTree() ? 1u : 0u) << hostile.said;
    }
    if (kResidentSizeIsOurs) {
      EXPECT_LT(growth, road->Limit() + kMiB);
    }
    const Outcome honest = Run(*road, road->Honest());
    EXPECT_TRUE(honest.succeeded) << honest.said;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, AnswerBoundsTest, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<RoadRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace

namespace {

// An upload to a parent that takes the body slowly but steadily: 20 KiB a second, above the least
// rate, far below what the sockets' buffers took at the start, so that the relay's socket reports
// room only seconds apart. What the parent took keeps the least rate, so the chunk goes through
// whole, and its deadline, which grows with the body, leaves it the time it needs (a tenth of the
// road's here, as every time of these tests).
TEST(SlowParentUploadTest, AnUploadThatTheParentTakesSlowlyButSteadilyIsNotCut) {
  World world;
  constexpr std::uint64_t kChunkBytes = 1024 * 1024;
  World::Set(kClientSettings, "VYDRelay", "UploadManager", "ChunkSize",
             std::to_string(kChunkBytes));
  World::Set(kClientSettings, "VYDRelay", "UploadManager", "BufferDirectory",
             world.scratch.Path("buffer"));
  std::filesystem::create_directories(world.scratch.Path("buffer/sha1"));
  const std::string file = world.scratch.Path("buffer/sha1/" + std::string(40, 'b'));
  // The first chunk of 200 bytes, then one of the chunk size.
  WriteFile(file, std::string(200 + kChunkBytes, 'u'));
  SilentUploadLog log;
  SteppedUploadManager manager{"VYDRelay", log, true};
  manager.SetParentRelayHost(UText<UTF8>(world.parent.URL("")));
  manager.SetRequester(world.requester);
  world.parent.TakeBodiesAt(6554, std::chrono::milliseconds(100));
  // The parent holds each chunk it was sent: "...&range={first},{last},{size}".
  world.parent.SetResponder([](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::string line = request.RequestLine();
    const std::size_t range = line.find("&range=");
    const std::size_t last = line.find(',', range) + 1;
    return UploadSuccess(std::to_string(std::stoull(line.substr(last)) + 1) + ",0,0");
  });
  for (int step = 0; step < 8 && std::filesystem::exists(file); ++step) {
    manager.Step();
  }
  const std::string said = world.Said();
  EXPECT_FALSE(std::filesystem::exists(file)) << said;
  EXPECT_THAT(said, Not(HasSubstr("HTTP Error 28")));
  std::vector<std::size_t> bodies;
  for (const FakeRequest& request : world.parent.Requests()) {
    bodies.push_back(request.body.size());
  }
  EXPECT_THAT(bodies, ::testing::ElementsAre(200u, kChunkBytes));
}

}  // namespace
