#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Relay/ReportUpload/Forwarding/Errors.h"
#include "Relay/ReportUpload/Forwarding/HeldApartItems.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

// A road whose items are lists of reports, each report a name of `bytes` bytes, and a parent that
// refuses every batch holding a report it refuses (400), or longer than its body limit (413).
class FakeRoad : public HeldApartRoad {
 public:
  explicit FakeRoad(HeldApartItems& held) : held_(held) {}

  // A fresh report, posted in the next fresh batch.
  void Arrive(const std::string& report) { fresh_.push_back(report); }
  void Refuse(const std::string& report) { refused_.insert(report); }
  void Take(const std::string& report) { refused_.erase(report); }
  void RefuseAll(bool all) { all_ = all; }

  std::optional<Item> BuildFresh(std::uint64_t byteLimit) override {
    ++builds_;
    lastLimit_ = byteLimit;
    std::vector<std::string> batch;
    std::uint64_t total = 0;
    while (!fresh_.empty() && (batch.empty() || total + bytes < byteLimit)) {
      batch.push_back(fresh_.front());
      fresh_.erase(fresh_.begin());
      total += bytes;
    }
    if (batch.empty()) {
      return std::nullopt;
    }
    return Add(batch);
  }
  std::optional<HeldRefusal> Post(Item item) override {
    const std::vector<std::string>& reports = items_.at(item);
    posts.push_back(reports);
    if (Bytes(item) > bodyLimit) {
      return HeldRefusal{413, "413 Payload Too Large"};
    }
    for (const std::string& report : reports) {
      if (all_ || refused_.contains(report)) {
        return HeldRefusal{400, "400 Bad Request"};
      }
    }
    for (const std::string& report : reports) {
      ++taken[report];
    }
    items_.erase(item);
    held_.NoteTaken();
    return std::nullopt;
  }
  std::uint64_t Bytes(Item item) override { return items_.at(item).size() * bytes; }
  Halves Halve(Item item) override {
    const std::vector<std::string> reports = items_.at(item);
    if (reports.size() < 2) {
      return {};
    }
    const std::vector<std::uint64_t> sizes(reports.size(), bytes);
    const auto half = static_cast<std::ptrdiff_t>(HalfPoint(sizes));
    items_.erase(item);
    return Halves{{Add({reports.begin(), reports.begin() + half}),
                   Add({reports.begin() + half, reports.end()})},
                  false};
  }
  bool Release(Item /*item*/, bool /*refused*/) override { return true; }
  bool SetAside(Item item, const HeldRefusal& /*refusal*/, std::uint64_t /*size*/) override {
    for (const std::string& report : items_.at(item)) {
      setAside.push_back(report);
    }
    items_.erase(item);
    return true;
  }

  std::uint64_t bytes = 100;
  std::uint64_t bodyLimit = UINT64_MAX;
  std::vector<std::vector<std::string>> posts;
  std::map<std::string, int> taken;
  std::vector<std::string> setAside;
  std::uint64_t LastLimit() const { return lastLimit_; }

 private:
  Item Add(std::vector<std::string> reports) {
    items_.emplace(next_, std::move(reports));
    return next_++;
  }
  HeldApartItems& held_;
  std::vector<std::string> fresh_;
  std::set<std::string> refused_;
  bool all_ = false;
  std::map<Item, std::vector<std::string>> items_;
  Item next_ = 1;
  int builds_ = 0;
  std::uint64_t lastLimit_ = 0;
};

struct Cycles {
  Cycles() : road(held) {}
  // One cycle: true when it found the road at fault (the probe's refusal included).
  bool Run() {
    posted = road.posts.size();
    held.BeginCycle();
    try {
      held.Post(road);
    } catch (const ParentRefusesBatches&) {
      held.EndCycle(false);
      return true;
    }
    return held.EndCycle();
  }
  std::size_t PostsOfLastCycle() const { return road.posts.size() - posted; }

  FakeClock clock;
  ScopedClock installed{clock};
  HeldApartItems held;
  FakeRoad road;
  std::size_t posted = 0;
};

TEST(HeldApartItemsTest, HalvesAreOfEqualBytesAndNeverEmpty) {
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::size_t half;
  };
  const Case cases[] = {
      {{5, 5}, 1},
      {{1, 100}, 1},
      {{100, 1}, 1},
      {{1, 1, 1, 1}, 2},
      {{10, 1, 1, 1, 1, 1}, 1},
      {{1, 1, 1, 1, 1, 10}, 5},
      {{0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sizes));
    EXPECT_EQ(HalfPoint(c.sizes), c.half);
  }
}

// Twenty reports that the parent refuses, among others: no cycle finds the road at fault, every
// other report is taken within two cycles of its arrival, each refused one goes aside alone, and
// no cycle makes more refused posts in a row than the bound.
TEST(HeldApartItemsTest, ABurstOfRefusedItemsNeverStopsTheFreshOnes) {
  Cycles cycles;
  for (int i = 0; i < 20; ++i) {
    const std::string bad = "bad " + std::to_string(i);
    cycles.road.Refuse(bad);
    cycles.road.Arrive(bad);
    cycles.road.Arrive("good " + std::to_string(i));
  }
  EXPECT_FALSE(cycles.Run());
  for (int cycle = 0; cycle < 40; ++cycle) {
    cycles.road.Arrive("trickle " + std::to_string(cycle));
    EXPECT_FALSE(cycles.Run()) << cycle;
    if (cycle >= 1) {
      EXPECT_EQ(cycles.road.taken["trickle " + std::to_string(cycle - 1)], 1) << cycle;
    }
    EXPECT_FALSE(cycles.held.IsRoadAtFault());
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(cycles.road.taken["good " + std::to_string(i)], 1) << i;
  }
  EXPECT_EQ(cycles.road.setAside.size(), 20u);
  EXPECT_EQ(cycles.held.CountForTest(), 0u);
}

// 64 reports the parent refuses, alone on a quiet road: each cycle ends its posts after the bound
// of refusals in a row, the rest waiting for the next.
TEST(HeldApartItemsTest, RefusalsInARowEndTheCycle) {
  Cycles cycles;
  cycles.road.RefuseAll(true);
  for (int i = 0; i < 64; ++i) {
    cycles.road.Arrive("report " + std::to_string(i));
  }
  cycles.Run();
  EXPECT_EQ(cycles.PostsOfLastCycle(), HeldApartItems::kMostRefusalsInRow);
}

// The road is at fault only after two cycles in a row that refused a fresh batch and took nothing;
// a cycle that took a batch and then ended on a refusal, or one that refused only what was refused
// before, adds nothing; at fault, a cycle posts one item only.
TEST(HeldApartItemsTest, OnlyFreshRefusalsWithNothingTakenJudgeTheRoad) {
  {
    SCOPED_TRACE("everything refused");
    Cycles cycles;
    cycles.road.RefuseAll(true);
    cycles.road.Arrive("a");
    EXPECT_FALSE(cycles.Run());
    cycles.road.Arrive("b");
    EXPECT_TRUE(cycles.Run());
    cycles.road.Arrive("c");
    EXPECT_TRUE(cycles.Run());
    EXPECT_EQ(cycles.PostsOfLastCycle(), 1u) << "one probe at a road fault";
    // However long it lasts, the probes hold one fresh batch apart, not one each.
    for (int cycle = 0; cycle < 6; ++cycle) {
      cycles.road.Arrive("during " + std::to_string(cycle));
      EXPECT_TRUE(cycles.Run());
      EXPECT_EQ(cycles.PostsOfLastCycle(), 1u);
    }
    EXPECT_EQ(cycles.held.CountForTest(), 3u);
    cycles.road.RefuseAll(false);
    EXPECT_FALSE(cycles.Run());
    EXPECT_FALSE(cycles.held.IsRoadAtFault());
    EXPECT_EQ(cycles.road.taken.size(), 9u);
  }
  {
    SCOPED_TRACE("a take, then a refusal, in each cycle");
    Cycles cycles;
    for (int cycle = 0; cycle < 4; ++cycle) {
      // As the report forwarder posts twice in a cycle: before packing and after it.
      cycles.held.BeginCycle();
      cycles.road.Arrive("good " + std::to_string(cycle));
      cycles.held.Post(cycles.road);
      cycles.road.Refuse("bad " + std::to_string(cycle));
      cycles.road.Arrive("bad " + std::to_string(cycle));
      cycles.held.Post(cycles.road);
      EXPECT_FALSE(cycles.held.EndCycle()) << cycle;
    }
    // Such a cycle is no part of a stretch: one that then takes nothing is only the first.
    cycles.road.RefuseAll(true);
    cycles.road.Arrive("refused fresh");
    EXPECT_FALSE(cycles.Run());
  }
  {
    SCOPED_TRACE("only what was refused before");
    Cycles cycles;
    cycles.road.Refuse("bad");
    cycles.road.Arrive("bad");
    EXPECT_FALSE(cycles.Run());  // a fresh refusal, nothing taken: one cycle of evidence
    for (int cycle = 0; cycle < 5; ++cycle) {
      EXPECT_FALSE(cycles.Run()) << cycle;
    }
    EXPECT_TRUE(cycles.road.setAside.empty()) << "the parent took nothing since";
  }
}

// Refused while the parent took nothing, a report is set aside never for it: once the parent
// takes, it goes. Refused alone while the parent takes others, it is posted again alone in the
// cycle after a take, and set aside only when refused then.
TEST(HeldApartItemsTest, AnItemGoesAsideOnlyWhenRefusedAgainAfterATake) {
  {
    SCOPED_TRACE("a stretch that takes nothing");
    Cycles cycles;
    cycles.road.RefuseAll(true);
    cycles.road.Arrive("lone");
    EXPECT_FALSE(cycles.Run());
    cycles.road.RefuseAll(false);
    cycles.road.Arrive("next");
    EXPECT_FALSE(cycles.Run());
    EXPECT_FALSE(cycles.Run());
    EXPECT_TRUE(cycles.road.setAside.empty());
    EXPECT_EQ(cycles.road.taken["lone"], 1);
    EXPECT_EQ(cycles.road.taken["next"], 1);
  }
  {
    SCOPED_TRACE("refused alone after a take");
    Cycles cycles;
    cycles.road.Refuse("bad");
    cycles.road.Arrive("good");
    cycles.road.Arrive("bad");
    EXPECT_FALSE(cycles.Run());
    EXPECT_EQ(cycles.road.taken["good"], 1);
    EXPECT_TRUE(cycles.road.setAside.empty()) << "no take since it was refused alone";
    cycles.road.Arrive("later");
    EXPECT_FALSE(cycles.Run());
    EXPECT_TRUE(cycles.road.setAside.empty()) << "posted again only in the cycle after the take";
    EXPECT_FALSE(cycles.Run());
    EXPECT_EQ(cycles.road.setAside, std::vector<std::string>({"bad"}));
  }
  {
    SCOPED_TRACE("taken when posted again");
    Cycles cycles;
    cycles.road.Refuse("flaky");
    cycles.road.Arrive("good");
    cycles.road.Arrive("flaky");
    cycles.Run();
    cycles.road.Take("flaky");
    cycles.road.Arrive("later");
    cycles.Run();
    cycles.Run();
    EXPECT_TRUE(cycles.road.setAside.empty());
    EXPECT_EQ(cycles.road.taken["flaky"], 1);
  }
}

// A 413 teaches the parent's body limit: fresh batches are built below it and a held item above it
// is halved before it is posted again; after the spacing a larger batch is tried, and once the
// parent's limit rose, batches grow.
TEST(HeldApartItemsTest, TheBodyLimitIsLearntAndTriedLargerAgain) {
  Cycles cycles;
  cycles.road.bodyLimit = 1500;
  for (int i = 0; i < 40; ++i) {
    cycles.road.Arrive("report " + std::to_string(i));
  }
  EXPECT_FALSE(cycles.Run());
  EXPECT_EQ(cycles.held.RefusedSize(), 2000u);
  // The whole, then one half, taught it; the other half is parted before it is posted.
  std::size_t tooLarge = 0;
  for (const auto& post : cycles.road.posts) {
    tooLarge += post.size() * 100 >= 2000 ? 1 : 0;
  }
  EXPECT_EQ(tooLarge, 2u);
  for (int i = 0; i < 20; ++i) {
    cycles.road.Arrive("more " + std::to_string(i));
  }
  cycles.Run();
  EXPECT_LT(cycles.road.LastLimit(), 2000u);
  EXPECT_FALSE(cycles.held.IsRoadAtFault());

  cycles.road.bodyLimit = UINT64_MAX;
  cycles.clock.Advance(HeldApartItems::kBodyLimitRetrySpacing);
  for (int i = 0; i < 30; ++i) {
    cycles.road.Arrive("grown " + std::to_string(i));
  }
  const std::size_t before = cycles.road.posts.size();
  cycles.Run();
  EXPECT_EQ(cycles.road.LastLimit(), UINT64_MAX);
  EXPECT_EQ(cycles.road.posts.size(), before + 1) << "one batch of all";
  EXPECT_EQ(cycles.road.taken.size(), 90u);
}

}  // namespace
