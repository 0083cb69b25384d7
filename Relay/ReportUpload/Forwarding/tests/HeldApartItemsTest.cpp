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
    const std::vector<std::size_t> ends =
        PartEnds(std::vector<std::uint64_t>(reports.size(), bytes), groups);
    items_.erase(item);
    Halves halves;
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
      halves.parts.push_back(Add({reports.begin() + static_cast<std::ptrdiff_t>(begin),
                                  reports.begin() + static_cast<std::ptrdiff_t>(end)}));
      begin = end;
    }
    return halves;
  }
  bool Release(Item item, Return why) override {
    released.push_back(why);
    if (why == Return::kRefusalForgotten && releaseToFresh) {
      // Among the fresh ones again, as the report road lets its files go: no longer fresh.
      const std::vector<std::string> reports = items_.at(item);
      refusedBefore_.insert(reports.begin(), reports.end());
      fresh_.insert(fresh_.begin(), reports.begin(), reports.end());
      items_.erase(item);
      return false;
    }
    if (why == Return::kSlowDown) {
      // Back among the fresh ones, as the fast road puts results back in its queue.
      const std::vector<std::string> reports = items_.at(item);
      fresh_.insert(fresh_.begin(), reports.begin(), reports.end());
      items_.erase(item);
      return false;
    }
    return true;
  }
  bool IsFresh(Item item) override {
    const std::vector<std::string>& reports = items_.at(item);
    return std::any_of(reports.begin(), reports.end(), [this](const std::string& report) {
      return !refusedBefore_.contains(report);
    });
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
  // A refusal forgotten lets the item go back among the fresh ones (the report road's way) rather
  // than hold it as it stands (the fast road's).
  bool releaseToFresh = false;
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
  std::set<std::string> refusedBefore_;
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

TEST(HeldApartItemsTest, PartsAreOneForEachNetworkOrHalvesOfEqualBytes) {
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::vector<std::size_t> groups;
    std::vector<std::size_t> ends;
  };
  const Case cases[] = {
      {{5, 5}, {0, 0}, {1, 2}},
      {{1, 100}, {0, 0}, {1, 2}},
      {{100, 1}, {0, 0}, {1, 2}},
      {{1, 1, 1, 1}, {0, 0, 0, 0}, {2, 4}},
      {{10, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}, {1, 6}},
      {{1, 1, 1, 1, 1, 10}, {0, 0, 0, 0, 0, 0}, {5, 6}},
      {{0, 0, 0}, {0, 0, 0}, {1, 3}},
      // By network: one part each, whatever the bytes.
      {{1, 1, 1, 1}, {0, 0, 0, 1}, {3, 4}},
      {{1, 1, 1, 1, 1, 1}, {0, 0, 1, 1, 2, 2}, {2, 4, 6}},
      {{5, 1, 1, 1, 1, 1}, {0, 1, 1, 2, 2, 3}, {1, 3, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sizes) + testing::PrintToString(c.groups));
    EXPECT_EQ(PartEnds(c.sizes, c.groups), c.ends);
    if (c.groups.back() == 0) {
      EXPECT_EQ(HalfPoint(c.sizes), c.ends.front());
    }
  }
}

// Networks whose every item the parent refuses, two or twenty, each beginning at a cycle of its
// own, beside an honest network (one of whose items it refuses) and the relay's own machine: no
// refusal of theirs is evidence against the road, however many networks bring it, so the road is
// never at fault, and every honest item and every one of the relay's own machine is taken within
// two cycles of its arrival, on both ways of holding what was refused.
TEST(HeldApartItemsTest, NetworksWhoseEveryItemIsRefusedNeverStopAnHonestOne) {
  for (const int hostile : {2, 20}) {
    for (const bool releaseToFresh : {false, true}) {
      SCOPED_TRACE(std::to_string(hostile) + (releaseToFresh ? " released" : " held"));
      Cycles cycles;
      cycles.road.releaseToFresh = releaseToFresh;
      for (int net = 0; net < hostile; ++net) {
        cycles.road.RefuseNetwork("bad" + std::to_string(net), true);
      }
      cycles.road.Refuse("honest/refused");
      std::vector<std::string> honest;
      for (int cycle = 0; cycle < 60; ++cycle) {
        SCOPED_TRACE(cycle);
        for (int net = 0; net < std::min(cycle + 1, hostile); ++net) {
          cycles.road.Arrive("bad" + std::to_string(net) + "/" + std::to_string(cycle));
        }
        if (cycle % 3 == 0) {
          honest.push_back("honest/" + std::to_string(cycle));
          cycles.road.Arrive(honest.back());
        }
        if (cycle == 6) {
          cycles.road.Arrive("honest/refused");
        }
        if (cycle % 5 == 0) {
          honest.push_back("own/" + std::to_string(cycle));
          cycles.road.Arrive(honest.back());
        }
        EXPECT_FALSE(cycles.Run());
        EXPECT_FALSE(cycles.held.IsRoadAtFault());
        // Arrived two cycles ago at the latest: taken.
        for (const std::string& report : honest) {
          const int at = std::stoi(report.substr(report.find('/') + 1));
          if (at + 1 <= cycle) {
            EXPECT_EQ(cycles.road.taken[report], 1) << report;
          }
        }
      }
      EXPECT_EQ(cycles.road.taken["honest/refused"], 0);
    }
  }
}

// The road is at fault only after two cycles in which the parent took nothing and either answered
// about the road, or refused a fresh item of a network it had taken since it last refused one (or
// of the relay's own machine); what it takes in a cycle, before a refusal of any kind, keeps the
// cycle out of the count; what was refused before, or networks it never took, add nothing; a take
// ends the stretch; at fault, the probe ends at the parent's first take.
TEST(HeldApartItemsTest, OnlyEvidenceThatTheParentTakesNothingJudgesTheRoad) {
  // The parent takes an item of each network, then refuses every post.
  const auto takenThenRefused = [](Cycles& cycles, std::vector<const char*> nets) {
    for (const char* net : nets) {
      cycles.road.Arrive(std::string(net) + "/taken");
    }
    EXPECT_FALSE(cycles.Run());
    cycles.road.RefuseAll(true);
  };
  {
    SCOPED_TRACE("networks it took, then refused");
    Cycles cycles;
    takenThenRefused(cycles, {"a", "b", "c"});
    cycles.road.Arrive("a/1");
    EXPECT_FALSE(cycles.Run());
    cycles.road.Arrive("b/1");
    EXPECT_TRUE(cycles.Run());
    cycles.road.Arrive("c/1");
    EXPECT_TRUE(cycles.Run()) << "every probe refused";
    cycles.road.RefuseAll(false);
    EXPECT_FALSE(cycles.Run());
    EXPECT_FALSE(cycles.held.IsRoadAtFault());
    EXPECT_EQ(cycles.road.taken.size(), 6u);
  }
  {
    SCOPED_TRACE("the relay's own machine, refused again and again");
    Cycles cycles;
    cycles.road.RefuseAll(true);
    cycles.road.Arrive("own/1");
    EXPECT_FALSE(cycles.Run());
    cycles.road.Arrive("own/2");
    EXPECT_TRUE(cycles.Run());
  }
  {
    SCOPED_TRACE("networks it never took, however many");
    Cycles cycles;
    cycles.road.RefuseAll(true);
    for (int cycle = 0; cycle < 6; ++cycle) {
      cycles.road.Arrive("new" + std::to_string(cycle) + "/1");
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
    takenThenRefused(cycles, {"a", "b"});
    cycles.road.RefuseAll(false);
    cycles.road.RefuseNetwork("a", true);
    cycles.road.RefuseNetwork("b", true);
    cycles.road.Arrive("a/1");
    EXPECT_FALSE(cycles.Run());
    cycles.road.Arrive("c/1");
    EXPECT_FALSE(cycles.Run());
    EXPECT_EQ(cycles.road.taken["c/1"], 1);
    cycles.road.RefuseNetwork("c", true);
    cycles.road.Arrive("c/2");
    EXPECT_FALSE(cycles.Run()) << "the first cycle of a new stretch";
    cycles.road.Arrive("own/1");
    cycles.road.RefuseNetwork("own", true);
    EXPECT_TRUE(cycles.Run());
  }
  for (const bool ofTheRoad : {false, true}) {
    SCOPED_TRACE(ofTheRoad ? "a take, then a refusal of the road, in each cycle"
                           : "a take, then a refusal, in each cycle");
    Cycles cycles;
    takenThenRefused(cycles, {"a", "b"});
    cycles.road.RefuseAll(false);
    for (int cycle = 0; cycle < 4; ++cycle) {
      // As the report forwarder posts twice in a cycle: before packing and after it.
      cycles.held.BeginCycle();
      cycles.road.Arrive("good/" + std::to_string(cycle));
      cycles.held.Post(cycles.road);
      cycles.road.RefuseNetwork("a", true);
      cycles.road.RefuseNetwork("b", true);
      cycles.road.road = ofTheRoad;
      cycles.road.Arrive("a/" + std::to_string(cycle));
      cycles.road.Arrive("b/" + std::to_string(cycle));
      cycles.held.Post(cycles.road);
      EXPECT_FALSE(cycles.held.EndCycle()) << cycle;
      cycles.road.road = false;
      cycles.road.RefuseNetwork("a", false);
      cycles.road.RefuseNetwork("b", false);
    }
    EXPECT_FALSE(cycles.held.IsRoadAtFault());
    // Such a cycle is no part of a stretch: one that then takes nothing is only the first.
    cycles.road.road = ofTheRoad;
    cycles.road.RefuseNetwork("good", true);
    cycles.road.Arrive("good/refused");
    EXPECT_FALSE(cycles.Run());
  }
  {
    SCOPED_TRACE("only what was refused before");
    Cycles cycles;
    cycles.road.releaseToFresh = true;
    takenThenRefused(cycles, {"a", "b"});
    // Refused in one batch beside another network's, its part not posted in that cycle (its one
    // post), and let go as fresh again: refused before, so no refusal of it is evidence, however
    // often it goes again beside fresh items of a network the parent never took.
    for (const char* net : {"a", "b"}) {
      SCOPED_TRACE(net);
      cycles.road.Arrive(std::string(net) + "/1");
      cycles.road.Arrive(std::string("c/beside ") + net);
      EXPECT_FALSE(cycles.Run(false, 1));
      for (int cycle = 0; cycle < 3; ++cycle) {
        cycles.road.Arrive("c/fresh " + std::string(net) + std::to_string(cycle));
        EXPECT_FALSE(cycles.Run()) << cycle;
      }
    }
    EXPECT_GE(cycles.road.Posted("a/1"), 3) << "posted again as fresh batches";
    EXPECT_TRUE(cycles.road.setAside.empty()) << "the parent took nothing since";
  }
}

// At a road fault each cycle probes one network's items at a time: the relay's own machine first,
// then the networks the parent refused least lately (never, or taken since, before refused longest
// ago; the smaller item of two never refused first), a mixed fresh batch parted by network first,
// each refused probe followed in the same cycle by the next network, at most kMostProbes; the
// fault ends at the first take, and the cycle then goes on as any.
TEST(HeldApartItemsTest, TheProbeIsOneNetworkAtATimeTheLikeliestFirst) {
  // Brings the road to a fault (the relay's own machine refused twice) with held items of
  // networks a and b, a refused before b, and the relay's own.
  const auto atFault = [](Cycles& cycles) {
    cycles.road.RefuseAll(true);
    cycles.road.Arrive("a/1");
    cycles.road.Arrive("own/1");
    EXPECT_FALSE(cycles.Run());
    cycles.road.Arrive("b/1");
    cycles.road.Arrive("own/2");
    ASSERT_TRUE(cycles.Run());
    ASSERT_TRUE(cycles.held.IsRoadAtFault());
    cycles.road.RefuseAll(false);
  };
  // The network of each post of the last cycle, in order.
  const auto networksPosted = [](const Cycles& cycles) {
    std::vector<std::string> nets;
    for (std::size_t i = cycles.posted; i < cycles.road.posts.size(); ++i) {
      std::set<std::string> of;
      for (const std::string& report : cycles.road.posts[i]) {
        of.insert(report.substr(0, report.find('/')));
      }
      std::string joined;
      for (const std::string& net : of) {
        joined += (joined.empty() ? "" : "+") + net;
      }
      nets.push_back(joined);
    }
    return nets;
  };
  {
    SCOPED_TRACE("every network refused: the order, and the bound");
    Cycles cycles;
    atFault(cycles);
    cycles.road.RefuseAll(true);
    // A fresh batch of two networks never refused, d's item the smaller, and of b.
    cycles.road.Arrive("c/1");
    cycles.road.Arrive("c/2");
    cycles.road.Arrive("d/1");
    cycles.road.Arrive("b/2");
    EXPECT_TRUE(cycles.Run());
    EXPECT_EQ(networksPosted(cycles), std::vector<std::string>({"own", "d", "c", "a"}));
    EXPECT_EQ(cycles.PostsOfLastCycle(), HeldApartItems::kMostProbes);
  }
  {
    SCOPED_TRACE("the honest network is reached in the cycle of the fault's first probe");
    Cycles cycles;
    atFault(cycles);
    cycles.road.RefuseNetwork("own", true);
    cycles.road.RefuseNetwork("a", true);
    cycles.road.RefuseNetwork("b", true);
    cycles.road.Arrive("b/2");
    cycles.road.Arrive("honest/1");
    EXPECT_FALSE(cycles.Run());
    EXPECT_FALSE(cycles.held.IsRoadAtFault());
    EXPECT_EQ(cycles.road.taken["honest/1"], 1);
    EXPECT_EQ(networksPosted(cycles).at(0), "own");
    EXPECT_EQ(networksPosted(cycles).at(1), "honest");
  }
  {
    SCOPED_TRACE("a held network taken ends the fault, and the cycle goes on");
    Cycles cycles;
    atFault(cycles);
    cycles.road.RefuseNetwork("own", true);
    cycles.road.RefuseNetwork("b", true);
    cycles.road.Arrive("e/1");
    cycles.road.RefuseNetwork("e", true);
    int cycle = 0;
    for (; cycle < 3 && cycles.held.IsRoadAtFault(); ++cycle) {
      cycles.Run();
    }
    EXPECT_FALSE(cycles.held.IsRoadAtFault());
    EXPECT_LE(cycle, 2);
    EXPECT_EQ(cycles.road.taken["a/1"], 1);
  }
}

// Out of a fault too, a refused batch of several networks is parted one part a network at once,
// and the parts go likeliest first: the relay's own machine, then never refused (the smaller
// first), then refused longest ago.
TEST(HeldApartItemsTest, PartsArePostedLikeliestFirst) {
  Cycles cycles;
  cycles.road.RefuseNetwork("a", true);
  cycles.road.RefuseNetwork("b", true);
  cycles.road.Arrive("a/old");
  EXPECT_FALSE(cycles.Run());
  cycles.road.Arrive("b/old");
  EXPECT_FALSE(cycles.Run());
  for (const char* report : {"a/1", "b/1", "c/1", "c/2", "d/1", "own/1"}) {
    cycles.road.Arrive(report);
  }
  cycles.Run();
  std::vector<std::string> order;
  for (std::size_t i = cycles.posted; i < cycles.road.posts.size(); ++i) {
    const std::vector<std::string>& post = cycles.road.posts[i];
    if (post.size() <= 2 && post.front().find("old") == std::string::npos) {
      order.push_back(post.front().substr(0, post.front().find('/')));
    }
  }
  ASSERT_GE(order.size(), 5u) << testing::PrintToString(cycles.road.posts);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            std::vector<std::string>({"own", "d", "c", "a", "b"}));
  EXPECT_EQ(cycles.road.posts.at(cycles.posted).size(), 6u) << "the whole batch first";
}

// A part of a refused batch that the cycle's posts never reached (the refusals in a row of networks
// refused longer ago came first) goes in the next cycle, though that cycle takes nothing: never
// posted, it was never judged.
TEST(HeldApartItemsTest, APartNeverPostedGoesInTheNextCycle) {
  Cycles cycles;
  for (int net = 0; net < 17; ++net) {
    cycles.road.RefuseNetwork("h" + std::to_string(net), true);
    cycles.road.Arrive("h" + std::to_string(net) + "/old");
  }
  cycles.Run();
  cycles.road.Refuse("honest/bad");
  cycles.road.Arrive("honest/bad");
  cycles.Run();  // the honest network refused last of all
  for (int net = 0; net < 17; ++net) {
    cycles.road.Arrive("h" + std::to_string(net) + "/new");
  }
  cycles.road.Arrive("honest/good");
  cycles.Run();
  for (int cycle = 0; cycle < 2 && cycles.road.taken["honest/good"] == 0; ++cycle) {
    cycles.Run();
  }
  EXPECT_EQ(cycles.road.taken["honest/good"], 1);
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
