#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Holds/ThisMachine.h"
#include "Relay/ReportUpload/Forwarding/Errors.h"
#include "Relay/ReportUpload/Forwarding/HeldApartItems.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

// The network of a report "net/name": a /24 of its own for each "net" ("own" the relay's own
// machine); a report without "/" is nobody's.
std::optional<AddressNetworks::Network> NetworkOf(const std::string& report) {
  static std::map<std::string, int> numbers;
  const std::size_t slash = report.find('/');
  if (slash == std::string::npos) {
    return std::nullopt;
  }
  const std::string net = report.substr(0, slash);
  if (net == "own") {
    return ThisMachine::WidestNetwork();
  }
  const int number = numbers.try_emplace(net, static_cast<int>(numbers.size()) + 1).first->second;
  const IPAddress address = IPAddress::Parse(UText<UTF8>("10." + std::to_string(number) + ".0.1"));
  return AddressNetworks::WidestOf(ClientAddressKey::Of(address));
}

// A road whose items are lists of reports, each report a name of `bytes` bytes, and a parent that
// refuses every batch holding a report it refuses (400), or longer than its body limit (413), or
// every post (`road`: 404, about the road), or asks it to slow down (429).
class FakeRoad : public HeldApartRoad {
 public:
  explicit FakeRoad(HeldApartItems& held) : held_(held) {}

  // A fresh report, posted in the next fresh batch.
  void Arrive(const std::string& report) { fresh_.push_back(report); }
  void Refuse(const std::string& report) { refused_.insert(report); }
  void Take(const std::string& report) { refused_.erase(report); }
  // Refuses every report of the network "net".
  void RefuseNetwork(const std::string& net, bool refuse) {
    if (refuse) {
      refusedNets_.insert(net);
    } else {
      refusedNets_.erase(net);
    }
  }
  void RefuseAll(bool all) { all_ = all; }

  std::optional<Item> BuildFresh(std::uint64_t byteLimit) override {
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
    held_.NotePosted();
    const std::vector<std::string>& reports = items_.at(item);
    posts.push_back(reports);
    if (slowDown) {
      throw ParentAsksToSlowDown(429, "Unexpected HTTP response: 429 Too Many Requests", 10);
    }
    if (road) {
      return HeldRefusal{404, "Unexpected HTTP response: 404 Not Found", true};
    }
    if (Bytes(item) > bodyLimit) {
      return HeldRefusal{413, "413 Payload Too Large"};
    }
    for (const std::string& report : reports) {
      const std::size_t slash = report.find('/');
      if (all_ || refused_.contains(report) ||
          (slash != std::string::npos && refusedNets_.contains(report.substr(0, slash)))) {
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
  ItemPosters PostersOf(Item item) override {
    ItemPosters posters;
    for (const std::string& report : items_.at(item)) {
      const std::optional<AddressNetworks::Network> network = NetworkOf(report);
      if (!network) {
        posters.unknown = true;
      } else if (std::find(posters.networks.begin(), posters.networks.end(), *network) ==
                 posters.networks.end()) {
        posters.networks.push_back(*network);
      }
    }
    return posters;
  }
  Halves Halve(Item item) override {
    std::vector<std::string> reports = items_.at(item);
    if (reports.size() < 2) {
      return {};
    }
    std::stable_sort(reports.begin(), reports.end(),
                     [](const auto& a, const auto& b) { return NetworkOf(a) < NetworkOf(b); });
    std::vector<std::size_t> groups;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      groups.push_back(
          i == 0 ? 0 : groups.back() + (NetworkOf(reports[i]) != NetworkOf(reports[i - 1])));
    }
    const auto half = static_cast<std::ptrdiff_t>(
        NetworkHalfPoint(std::vector<std::uint64_t>(reports.size(), bytes), groups));
    items_.erase(item);
    return Halves{{Add({reports.begin(), reports.begin() + half}),
                   Add({reports.begin() + half, reports.end()})},
                  false};
  }
  bool Release(Item item, Return why) override {
    released.push_back(why);
    if (why == Return::kSlowDown) {
      // Back among the fresh ones, as the fast road puts results back in its queue.
      const std::vector<std::string> reports = items_.at(item);
      fresh_.insert(fresh_.begin(), reports.begin(), reports.end());
      items_.erase(item);
      return false;
    }
    return true;
  }
  bool SetAside(Item item, const HeldRefusal& /*refusal*/) override {
    for (const std::string& report : items_.at(item)) {
      setAside.push_back(report);
    }
    items_.erase(item);
    return true;
  }

  std::uint64_t bytes = 100;
  std::uint64_t bodyLimit = UINT64_MAX;
  bool road = false;
  bool slowDown = false;
  std::vector<std::vector<std::string>> posts;
  std::map<std::string, int> taken;
  std::vector<std::string> setAside;
  std::vector<Return> released;
  std::uint64_t LastLimit() const { return lastLimit_; }
  // How often a post holding the report went.
  int Posted(const std::string& report) const {
    int count = 0;
    for (const auto& post : posts) {
      count += static_cast<int>(std::count(post.begin(), post.end(), report));
    }
    return count;
  }

 private:
  Item Add(std::vector<std::string> reports) {
    items_.emplace(next_, std::move(reports));
    return next_++;
  }
  HeldApartItems& held_;
  std::vector<std::string> fresh_;
  std::set<std::string> refused_;
  std::set<std::string> refusedNets_;
  bool all_ = false;
  std::map<Item, std::vector<std::string>> items_;
  Item next_ = 1;
  std::uint64_t lastLimit_ = 0;
};

struct Cycles {
  Cycles() : road(held) {}
  // One cycle: true when it found the road at fault (the probe's refusal included).
  bool Run(bool resendDue = false, std::uint64_t mostPosts = UINT64_MAX) {
    posted = road.posts.size();
    held.BeginCycle(resendDue, mostPosts);
    try {
      held.Post(road);
    } catch (const ParentRefusesBatches&) {
      held.EndCycle(false);
      return true;
    } catch (const ParentAsksToSlowDown&) {
      held.EndCycle(false);
      return false;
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

TEST(HeldApartItemsTest, PartsAreOfEqualBytesByNetworkAndNeverEmpty) {
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::vector<std::size_t> groups;
    std::size_t half;
  };
  const Case cases[] = {
      {{5, 5}, {0, 0}, 1},
      {{1, 100}, {0, 0}, 1},
      {{100, 1}, {0, 0}, 1},
      {{1, 1, 1, 1}, {0, 0, 0, 0}, 2},
      {{10, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}, 1},
      {{1, 1, 1, 1, 1, 10}, {0, 0, 0, 0, 0, 0}, 5},
      {{0, 0, 0}, {0, 0, 0}, 1},
      // By network: at a network's edge, the one nearest to half the bytes.
      {{1, 1, 1, 1}, {0, 0, 0, 1}, 3},
      {{1, 1, 1, 1}, {0, 1, 1, 1}, 1},
      {{1, 1, 1, 1, 1, 1}, {0, 0, 1, 1, 2, 2}, 2},
      {{5, 1, 1, 1, 1, 1}, {0, 1, 1, 2, 2, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sizes) + testing::PrintToString(c.groups));
    EXPECT_EQ(NetworkHalfPoint(c.sizes, c.groups), c.half);
    if (c.groups.back() == 0) {
      EXPECT_EQ(HalfPoint(c.sizes), c.half);
    }
  }
}

// One network's refused items never stop another's, nor make a road fault: twenty at once, then one
// every cycle beside another network's, then the stream stopping while the parent still refuses
// them. Every other item is taken within two cycles of its arrival, each refused one ends aside
// alone, and no cycle makes more refused posts in a row than the bound.
TEST(HeldApartItemsTest, OneNetworksRefusedItemsNeverStopTheOthers) {
  Cycles cycles;
  cycles.road.RefuseNetwork("bad", true);
  for (int i = 0; i < 20; ++i) {
    cycles.road.Arrive("bad/" + std::to_string(i));
    cycles.road.Arrive("good/" + std::to_string(i));
  }
  EXPECT_FALSE(cycles.Run());
  for (int cycle = 0; cycle < 60; ++cycle) {
    SCOPED_TRACE(cycle);
    if (cycle < 40) {
      cycles.road.Arrive("bad/stream " + std::to_string(cycle));
    }
    cycles.road.Arrive("good/trickle " + std::to_string(cycle));
    EXPECT_FALSE(cycles.Run());
    if (cycle >= 1) {
      EXPECT_EQ(cycles.road.taken["good/trickle " + std::to_string(cycle - 1)], 1);
    }
    EXPECT_FALSE(cycles.held.IsRoadAtFault());
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(cycles.road.taken["good/" + std::to_string(i)], 1) << i;
  }
  EXPECT_EQ(cycles.road.setAside.size(), 60u);
  EXPECT_EQ(cycles.held.CountForTest(), 0u);
}

// 64 reports the parent refuses, alone on a quiet road: each cycle ends its posts after the bound
// of refusals in a row, the rest waiting for the next; a cycle's budget ends them sooner.
TEST(HeldApartItemsTest, RefusalsInARowOrTheBudgetEndTheCycle) {
  Cycles cycles;
  cycles.road.RefuseAll(true);
  for (int i = 0; i < 64; ++i) {
    cycles.road.Arrive("net/" + std::to_string(i));
  }
  cycles.Run();
  EXPECT_EQ(cycles.PostsOfLastCycle(), HeldApartItems::kMostRefusalsInRow);
  cycles.road.RefuseAll(false);
  cycles.road.Arrive("net/fresh");
  cycles.Run(false, 1);
  EXPECT_EQ(cycles.PostsOfLastCycle(), 1u);
  EXPECT_TRUE(cycles.held.IsMoreWaiting()) << "the rest in the next cycle";
}

// The road is at fault only after two cycles in which the parent took nothing and either refused
// fresh items of two networks or more, or answered about the road; a cycle that took a batch and
// then ended on a refusal, or one that refused only what was refused before, or the refusals of
// one network's items however many, add nothing; a take ends the stretch; at fault, a cycle posts
// one probe only, and the fault ends at the parent's first take.
TEST(HeldApartItemsTest, OnlyEvidenceThatTheParentTakesNothingJudgesTheRoad) {
  {
    SCOPED_TRACE("two networks refused");
    Cycles cycles;
    cycles.road.RefuseAll(true);
    cycles.road.Arrive("a/1");
    cycles.road.Arrive("b/1");
    EXPECT_FALSE(cycles.Run());
    cycles.road.Arrive("a/2");
    EXPECT_TRUE(cycles.Run());
    cycles.road.Arrive("c/1");
    EXPECT_TRUE(cycles.Run());
    EXPECT_EQ(cycles.PostsOfLastCycle(), 1u) << "one probe at a road fault";
    // However long it lasts, the probes hold one fresh batch apart, not one each.
    for (int cycle = 0; cycle < 6; ++cycle) {
      cycles.road.Arrive("c/during " + std::to_string(cycle));
      EXPECT_TRUE(cycles.Run());
      EXPECT_EQ(cycles.PostsOfLastCycle(), 1u);
    }
    cycles.road.RefuseAll(false);
    EXPECT_FALSE(cycles.Run());
    EXPECT_FALSE(cycles.held.IsRoadAtFault());
    EXPECT_EQ(cycles.road.taken.size(), 10u);
  }
  {
    SCOPED_TRACE("one network refused, however long");
    Cycles cycles;
    cycles.road.RefuseAll(true);
    for (int cycle = 0; cycle < 6; ++cycle) {
      cycles.road.Arrive("a/" + std::to_string(cycle));
      cycles.road.Arrive("nobody's " + std::to_string(cycle));
      EXPECT_FALSE(cycles.Run()) << cycle;
    }
  }
  {
    SCOPED_TRACE("an answer about the road");
    Cycles cycles;
    cycles.road.road = true;
    cycles.road.Arrive("a/1");
    cycles.road.Arrive("a/2");
    EXPECT_FALSE(cycles.Run());
    EXPECT_EQ(cycles.PostsOfLastCycle(), 1u) << "it ends the cycle's posts";
    EXPECT_TRUE(cycles.Run());
    cycles.road.road = false;
    EXPECT_FALSE(cycles.Run());
    EXPECT_EQ(cycles.road.taken.size(), 2u);
    EXPECT_TRUE(cycles.road.setAside.empty()) << "nothing held against an item";
  }
  {
    SCOPED_TRACE("a take ends the stretch");
    Cycles cycles;
    cycles.road.RefuseNetwork("a", true);
    cycles.road.RefuseNetwork("b", true);
    cycles.road.Arrive("a/1");
    cycles.road.Arrive("b/1");
    EXPECT_FALSE(cycles.Run());
    cycles.road.Arrive("c/1");
    EXPECT_FALSE(cycles.Run());
    EXPECT_EQ(cycles.road.taken["c/1"], 1);
    cycles.road.Arrive("a/2");
    cycles.road.Arrive("b/2");
    EXPECT_FALSE(cycles.Run()) << "the first cycle of a new stretch";
    cycles.road.Arrive("a/3");
    EXPECT_TRUE(cycles.Run());
  }
  {
    SCOPED_TRACE("a take, then a refusal, in each cycle");
    Cycles cycles;
    for (int cycle = 0; cycle < 4; ++cycle) {
      // As the report forwarder posts twice in a cycle: before packing and after it.
      cycles.held.BeginCycle();
      cycles.road.Arrive("good/" + std::to_string(cycle));
      cycles.held.Post(cycles.road);
      cycles.road.Refuse("a/" + std::to_string(cycle));
      cycles.road.Refuse("b/" + std::to_string(cycle));
      cycles.road.Arrive("a/" + std::to_string(cycle));
      cycles.road.Arrive("b/" + std::to_string(cycle));
      cycles.held.Post(cycles.road);
      EXPECT_FALSE(cycles.held.EndCycle()) << cycle;
    }
    // Such a cycle is no part of a stretch: one that then takes nothing is only the first.
    cycles.road.RefuseAll(true);
    cycles.road.Arrive("a/fresh");
    cycles.road.Arrive("b/fresh");
    EXPECT_FALSE(cycles.Run());
  }
  {
    SCOPED_TRACE("only what was refused before");
    Cycles cycles;
    cycles.road.RefuseAll(true);
    cycles.road.Arrive("a/1");
    cycles.road.Arrive("b/1");
    EXPECT_FALSE(cycles.Run());  // fresh refusals of two networks, nothing taken: one cycle
    for (int cycle = 0; cycle < 5; ++cycle) {
      EXPECT_FALSE(cycles.Run()) << cycle;
    }
    EXPECT_TRUE(cycles.road.setAside.empty()) << "the parent took nothing since";
  }
}

// At a road fault the probe takes turns: a fresh batch, then the held item of the network whose
// posts the parent refused least lately (never, then longest ago, the relay's own machine first of
// equals); a refused probe of several networks is parted in the same cycle. So whichever the parent
// takes again (a stream of fresh items of a network it refuses beside held ones of a network it
// takes, held ones of a network it refuses beside fresh ones it takes, a fresh batch of a refused
// network and a taken one, one network of those held), the fault ends within a few cycles.
TEST(HeldApartItemsTest, TheProbeIsWhatTheParentWouldTakeIfItTakesAnything) {
  // Brings the road to a fault with held items of networks a, b and own.
  const auto atFault = [](Cycles& cycles) {
    cycles.road.RefuseAll(true);
    for (const char* report : {"a/1", "b/1", "own/1", "a/2", "b/2"}) {
      cycles.road.Arrive(report);
    }
    cycles.Run();
    cycles.road.Arrive("a/3");
    cycles.road.Arrive("b/3");
    ASSERT_TRUE(cycles.Run());
    cycles.road.RefuseAll(false);
  };
  struct Case {
    const char* name;
    std::vector<const char*> refused;  // networks the parent still refuses once mended
    bool freshStream;                  // a fresh item of "a" arrives every cycle
    std::vector<const char*> arrive;   // fresh items, in one batch, at the first probe
    int cycles;                        // the fault ends within
  };
  const Case cases[] = {
      {"FreshOfARefusedNetworkBesideHeldOnesTaken", {"a"}, true, {}, 2},
      {"HeldOnesRefusedBesideFreshTaken", {"a", "b", "own"}, false, {"c/new"}, 2},
      {"AFreshBatchOfTwoNetworksIsPartedByNetwork", {"a", "b", "own"}, false, {"a/x", "c/new"}, 1},
      {"OneNetworkOfTheHeldTaken", {"a", "own"}, false, {}, 4},
      {"TheOwnMachineTaken", {"a", "b"}, false, {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cycles cycles;
    atFault(cycles);
    for (const char* net : c.refused) {
      cycles.road.RefuseNetwork(net, true);
    }
    for (const char* report : c.arrive) {
      cycles.road.Arrive(report);
    }
    int cycle = 0;
    for (; cycle < 10 && cycles.held.IsRoadAtFault(); ++cycle) {
      if (c.freshStream) {
        cycles.road.Arrive("a/stream " + std::to_string(cycle));
      }
      cycles.Run();
    }
    EXPECT_FALSE(cycles.held.IsRoadAtFault());
    EXPECT_LE(cycle, c.cycles);
  }
}

// Refused while the parent took nothing, an item is set aside never for it: once the parent
// takes, it goes. Refused alone while the parent takes others, it is posted again alone in the
// cycle after a take, and set aside only when refused then. Refused before, it is posted again in
// a cycle that took nothing only when a pass over what is set aside is due.
TEST(HeldApartItemsTest, AnItemGoesAsideOnlyWhenRefusedAgainAfterATake) {
  {
    SCOPED_TRACE("a stretch that takes nothing");
    Cycles cycles;
    cycles.road.RefuseAll(true);
    cycles.road.Arrive("a/lone");
    EXPECT_FALSE(cycles.Run());
    cycles.road.RefuseAll(false);
    cycles.road.Arrive("a/next");
    EXPECT_FALSE(cycles.Run());
    EXPECT_FALSE(cycles.Run());
    EXPECT_TRUE(cycles.road.setAside.empty());
    EXPECT_EQ(cycles.road.taken["a/lone"], 1);
    EXPECT_EQ(cycles.road.taken["a/next"], 1);
  }
  {
    SCOPED_TRACE("refused alone after a take");
    Cycles cycles;
    cycles.road.Arrive("b/good");
    cycles.Run();
    cycles.road.Refuse("a/bad");
    cycles.road.Arrive("a/bad");
    EXPECT_FALSE(cycles.Run());  // refused alone while the parent took nothing: forgotten
    const int posted = cycles.road.Posted("a/bad");
    EXPECT_FALSE(cycles.Run());
    EXPECT_EQ(cycles.PostsOfLastCycle(), 0u) << "refused before, nothing taken, no pass due";
    EXPECT_FALSE(cycles.Run(true));
    EXPECT_EQ(cycles.road.Posted("a/bad"), posted + 1) << "posted again, once, at a pass";
    EXPECT_TRUE(cycles.road.setAside.empty()) << "no take since it was refused";
    for (int cycle = 0; cycle < 3 && cycles.road.setAside.empty(); ++cycle) {
      cycles.road.Arrive("b/later " + std::to_string(cycle));
      EXPECT_FALSE(cycles.Run());
    }
    EXPECT_EQ(cycles.road.setAside, std::vector<std::string>({"a/bad"}));
  }
  {
    SCOPED_TRACE("taken when posted again");
    Cycles cycles;
    cycles.road.Refuse("a/flaky");
    cycles.road.Arrive("b/good");
    cycles.road.Arrive("a/flaky");
    cycles.Run();
    cycles.road.Take("a/flaky");
    cycles.road.Arrive("b/later");
    cycles.Run();
    cycles.Run();
    EXPECT_TRUE(cycles.road.setAside.empty());
    EXPECT_EQ(cycles.road.taken["a/flaky"], 1);
  }
}

// A request to slow down refuses nothing: the item goes back as fresh (a larger batch next time),
// nothing is held apart or set aside, and however long it lasts no road fault comes of it.
TEST(HeldApartItemsTest, ARequestToSlowDownHoldsNothingAgainstAnyone) {
  Cycles cycles;
  cycles.road.slowDown = true;
  for (int cycle = 0; cycle < 5; ++cycle) {
    cycles.road.Arrive("a/" + std::to_string(cycle));
    cycles.road.Arrive("b/" + std::to_string(cycle));
    EXPECT_FALSE(cycles.Run()) << cycle;
    EXPECT_EQ(cycles.PostsOfLastCycle(), 1u);
    EXPECT_EQ(cycles.road.posts.back().size(), 2u * (cycle + 1)) << "larger each time";
  }
  EXPECT_EQ(cycles.held.CountForTest(), 0u);
  EXPECT_EQ(cycles.road.released,
            std::vector<HeldApartRoad::Return>(5, HeldApartRoad::Return::kSlowDown));
  cycles.road.slowDown = false;
  EXPECT_FALSE(cycles.Run());
  EXPECT_EQ(cycles.road.taken.size(), 10u);
  EXPECT_TRUE(cycles.road.setAside.empty());
}

// A 413 teaches the parent's body limit: fresh batches are built below it and a held item above it
// is halved before it is posted again; after the spacing a larger batch is tried, and once the
// parent's limit rose, batches grow.
TEST(HeldApartItemsTest, TheBodyLimitIsLearntAndTriedLargerAgain) {
  Cycles cycles;
  cycles.road.bodyLimit = 1500;
  for (int i = 0; i < 40; ++i) {
    cycles.road.Arrive("a/report " + std::to_string(i));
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
    cycles.road.Arrive("a/more " + std::to_string(i));
  }
  cycles.Run();
  EXPECT_LT(cycles.road.LastLimit(), 2000u);
  EXPECT_FALSE(cycles.held.IsRoadAtFault());

  cycles.road.bodyLimit = UINT64_MAX;
  cycles.clock.Advance(HeldApartItems::kBodyLimitRetrySpacing);
  for (int i = 0; i < 30; ++i) {
    cycles.road.Arrive("a/grown " + std::to_string(i));
  }
  const std::size_t before = cycles.road.posts.size();
  cycles.Run();
  EXPECT_EQ(cycles.road.LastLimit(), UINT64_MAX);
  EXPECT_EQ(cycles.road.posts.size(), before + 1) << "one batch of all";
  EXPECT_EQ(cycles.road.taken.size(), 90u);
}

}  // namespace
