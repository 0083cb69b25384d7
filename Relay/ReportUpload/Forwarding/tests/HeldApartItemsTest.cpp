#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Relay/ReportUpload/Forwarding/Errors.h"
#include "Relay/ReportUpload/Forwarding/HeldApartItems.h"
#include "Shared/Portable/Vantreel/Holds/ThisMachine.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

// The network of a report "net/name": a /24 of its own for each "net" ("own" the relay's own
// machine); a report without "/" is nobody's.
HeldApartRoad::Network NetworkOf(const std::string& report) {
  // The names the tests share come first, in the order of their addresses (the order of turns),
  // whatever test ran before.
  static std::map<std::string, int> numbers = {
      {"net", 1}, {"a", 2},  {"b", 3}, {"c", 4},  {"bad", 5},    {"honest", 6},
      {"good", 7}, {"x", 8}, {"y", 9}, {"d", 10}, {"other", 11}};
  const std::size_t slash = report.find('/');
  if (slash == std::string::npos) {
    return std::nullopt;
  }
  const std::string net = report.substr(0, slash);
  if (net == "own") {
    return ThisMachine::WidestNetwork();
  }
  const int number = numbers.try_emplace(net, static_cast<int>(numbers.size()) + 1).first->second;
  const IPAddress address = IPAddress::Parse(
      UText<UTF8>("10." + std::to_string(number / 250) + "." + std::to_string(number % 250) + ".1"));
  return AddressNetworks::WidestOf(ClientAddressKey::Of(address));
}

std::string NetOf(const std::string& report) { return report.substr(0, report.find('/')); }

// A road whose items are lists of reports, each report a name of `bytes` bytes, and a parent that
// refuses every batch holding a report it refuses (400), or longer than its body limit (413), or
// every post (`road`: 404, about the road), or asks it to slow down (429). What goes back among
// the others goes back as fresh reports (as the report road's files do); with `holdUnposted`, a
// batch whose post failed is held as it stands (as the fast road's are).
class FakeRoad : public HeldApartRoad {
 public:
  explicit FakeRoad(HeldApartItems& held) : held_(held) {}

  // A fresh report, posted in a fresh batch that may hold it.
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

  std::optional<Item> BuildFresh(const Fresh& which, std::uint64_t byteLimit) override {
    lastLimit_ = byteLimit;
    std::vector<std::string> batch;
    std::uint64_t total = 0;
    for (auto report = fresh_.begin(); report != fresh_.end();) {
      if (!which.Admits(NetworkOf(*report)) || (!batch.empty() && total + bytes >= byteLimit)) {
        ++report;
        continue;
      }
      batch.push_back(*report);
      total += bytes;
      report = fresh_.erase(report);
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
      if (all_ || refused_.contains(report) || refusedNets_.contains(NetOf(report))) {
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
      const Network network = NetworkOf(report);
      if (!network) {
        posters.unknown = true;
      } else if (std::find(posters.networks.begin(), posters.networks.end(), *network) ==
                 posters.networks.end()) {
        posters.networks.push_back(*network);
      }
    }
    return posters;
  }
  Halves Halve(Item item, const std::set<Network>& together) override {
    std::vector<std::string> reports = items_.at(item);
    if (reports.size() < 2) {
      return {};
    }
    std::vector<Network> networks;
    for (const std::string& report : reports) {
      networks.push_back(NetworkOf(report));
    }
    const PartingKeys keys(together, networks);
    std::stable_sort(reports.begin(), reports.end(), [&](const auto& a, const auto& b) {
      return keys.Of(NetworkOf(a)) < keys.Of(NetworkOf(b));
    });
    std::vector<std::size_t> groups;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      groups.push_back(i == 0 ? 0
                              : groups.back() + (keys.Of(NetworkOf(reports[i])) !=
                                                 keys.Of(NetworkOf(reports[i - 1]))));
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
    if (why == Return::kUnposted && holdUnposted) {
      return true;
    }
    const std::vector<std::string> reports = items_.at(item);
    fresh_.insert(fresh_.begin(), reports.begin(), reports.end());
    items_.erase(item);
    return false;
  }
  bool SetAside(Item item, const HeldRefusal& /*refusal*/) override {
    if (setAsideFull) {
      return false;
    }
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
  bool holdUnposted = false;
  bool setAsideFull = false;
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

constexpr std::int64_t kSpacing = 60'000'000;

struct Cycles {
  Cycles() : road(held) {}
  // One cycle, a second after the last: true when it found the road at fault.
  bool Run(bool resendDue = false, bool paced = false) {
    clock.Advance(1'000'000);
    posted = road.posts.size();
    held.BeginCycle(resendDue, paced);
    try {
      held.Post(road);
    } catch (const ParentAsksToSlowDown&) {
      held.EndCycle(false);
      return false;
    }
    return held.EndCycle();
  }
  std::size_t PostsOfLastCycle() const { return road.posts.size() - posted; }
  // The nets of each post of the last cycle, "a+b" for a post of two.
  std::vector<std::string> NetsOfLastCycle() const {
    std::vector<std::string> nets;
    for (std::size_t i = posted; i < road.posts.size(); ++i) {
      std::set<std::string> of;
      for (const std::string& report : road.posts[i]) {
        of.insert(NetOf(report));
      }
      std::string joined;
      for (const std::string& net : of) {
        joined += (joined.empty() ? "" : "+") + net;
      }
      nets.push_back(joined);
    }
    return nets;
  }

  FakeClock clock;
  ScopedClock installed{clock};
  HeldApartItems held{kSpacing};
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
  // The networks kept together are one key, but when they are all the item holds.
  const HeldApartRoad::Network a = NetworkOf("a/1");
  const HeldApartRoad::Network b = NetworkOf("b/1");
  const HeldApartRoad::Network c = NetworkOf("c/1");
  const std::set<HeldApartRoad::Network> together{a, b};
  const PartingKeys mixed(together, {a, b, c});
  EXPECT_EQ(mixed.Of(a), mixed.Of(b));
  EXPECT_NE(mixed.Of(a), mixed.Of(c));
  const PartingKeys only(together, {a, b});
  EXPECT_NE(only.Of(a), only.Of(b));
  // More than two, all kept together: two halves of them.
  const PartingKeys all({a, b, c}, {a, b, c, c});
  EXPECT_EQ(all.Of(a), all.Of(b));
  EXPECT_NE(all.Of(a), all.Of(c));
}

// A batch of three networks the parent all took lately, refused for the smallest one's report: its
// parts are two halves of the networks, so the two honest ones go in one post, at once after the
// refused one, not one after the other.
TEST(HeldApartItemsTest, ABatchOfNetworksAllTakenLatelyIsPartedInHalvesOfThem) {
  Cycles cycles;
  for (const char* report : {"x/0", "y/0", "d/0"}) {
    cycles.road.Arrive(report);
  }
  cycles.Run();
  cycles.road.RefuseNetwork("d", true);
  for (const char* report : {"x/1", "x/2", "y/1", "y/2", "y/3", "d/1"}) {
    cycles.road.Arrive(report);
  }
  cycles.Run();
  EXPECT_EQ(cycles.NetsOfLastCycle(), std::vector<std::string>({"d+x+y", "d", "x+y"}));
  for (const char* report : {"x/1", "x/2", "y/1", "y/2", "y/3"}) {
    EXPECT_EQ(cycles.road.taken[report], 1) << report;
  }
}

// Networks whose every item the parent refuses, two or twenty, each beginning at a cycle of its
// own, beside an honest network (one of whose items it refuses) and the relay's own machine: the
// road is never at fault, and every honest item and every one of the relay's own machine is taken
// within two cycles of its arrival, on both roads' ways of holding what a failed post left.
TEST(HeldApartItemsTest, NetworksWhoseEveryItemIsRefusedNeverStopAnHonestOne) {
  for (const int hostile : {2, 20}) {
    for (const bool holdUnposted : {false, true}) {
      SCOPED_TRACE(std::to_string(hostile) + (holdUnposted ? " held" : " released"));
      Cycles cycles;
      cycles.road.holdUnposted = holdUnposted;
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

// The road is at fault only on what no set of posters can bring: two cycles in which the parent
// took nothing and either answered about the road, or refused a post of one network it had taken a
// post of since it last refused one; that refusal ends the mark, so a network taken once and then
// refused every cycle counts once. The relay's own machine, networks never taken and what was set
// aside (or left out at its bound) refused again at a pass are no evidence; a take ends the stretch
// and the fault.
TEST(HeldApartItemsTest, OnlyWhatNoSetOfPostersCanBringJudgesTheRoad) {
  // The parent takes an item of each network, then refuses every post of theirs.
  const auto takenThenRefused = [](Cycles& cycles, std::vector<const char*> nets) {
    for (const char* net : nets) {
      cycles.road.Arrive(std::string(net) + "/taken");
    }
    EXPECT_FALSE(cycles.Run());
    for (const char* net : nets) {
      cycles.road.RefuseNetwork(net, true);
    }
  };
  {
    SCOPED_TRACE("one network taken once, then refused every cycle");
    Cycles cycles;
    takenThenRefused(cycles, {"a"});
    for (int cycle = 0; cycle < 6; ++cycle) {
      cycles.road.Arrive("a/" + std::to_string(cycle));
      EXPECT_FALSE(cycles.Run()) << cycle;
    }
  }
  {
    SCOPED_TRACE("two networks taken, then refused");
    Cycles cycles;
    takenThenRefused(cycles, {"a", "b"});
    cycles.road.Arrive("a/1");
    EXPECT_FALSE(cycles.Run());
    cycles.road.Arrive("b/1");
    EXPECT_TRUE(cycles.Run());
    EXPECT_FALSE(cycles.held.IsFaultOfTheRoad()) << "refusals of what was posted";
    cycles.road.Arrive("a/2");
    EXPECT_TRUE(cycles.Run()) << "refused again, nothing taken";
    cycles.road.Arrive("c/1");
    EXPECT_FALSE(cycles.Run());
    EXPECT_FALSE(cycles.held.IsRoadAtFault()) << "a take ends it";
  }
  {
    SCOPED_TRACE("the relay's own machine, and networks never taken");
    Cycles cycles;
    cycles.road.RefuseAll(true);
    for (int cycle = 0; cycle < 6; ++cycle) {
      cycles.road.Arrive("own/" + std::to_string(cycle));
      cycles.road.Arrive("new" + std::to_string(cycle) + "/1");
      cycles.road.Arrive("nobody's " + std::to_string(cycle));
      EXPECT_FALSE(cycles.Run()) << cycle;
    }
    EXPECT_TRUE(cycles.held.RefusesEveryPost());
  }
  {
    SCOPED_TRACE("refused again at a pass over what is set aside");
    Cycles cycles;
    takenThenRefused(cycles, {"a", "b"});
    for (int cycle = 0; cycle < 4; ++cycle) {
      ItemPosters posters;
      posters.networks.push_back(*NetworkOf(cycle % 2 == 0 ? "a/x" : "b/x"));
      cycles.held.BeginCycle(true);
      cycles.held.NoteRefusedAgain(posters);
      EXPECT_FALSE(cycles.held.EndCycle()) << cycle;
    }
    EXPECT_FALSE(cycles.held.RefusesEveryPost());
  }
  // An item of a and one of b refused alone beside a take, and left out at the bound of what is
  // set aside; then a pass, as the loop's: each left-out item posted again, the refusals told.
  const auto leftOut = [](Cycles& cycles) {
    cycles.road.setAsideFull = true;
    for (const char* net : {"a", "b"}) {
      cycles.road.Refuse(std::string(net) + "/bad");
      cycles.road.Arrive(std::string(net) + "/bad");
    }
    cycles.road.Arrive("c/good");
    cycles.Run();
    EXPECT_EQ(cycles.held.LeftOut().size(), 2u);
  };
  const auto pass = [](Cycles& cycles, bool taken) {
    cycles.clock.Advance(1'000'000);
    cycles.held.BeginCycle(true);
    cycles.held.Post(cycles.road);
    for (const HeldApartItems::Item item : cycles.held.LeftOut()) {
      EXPECT_EQ(cycles.held.PostLeftOut(cycles.road, item).has_value(), !taken);
    }
    return cycles.held.EndCycle();
  };
  {
    SCOPED_TRACE("left out at the bound, refused again at a pass");
    Cycles cycles;
    leftOut(cycles);
    cycles.road.Arrive("a/good");
    cycles.road.Arrive("b/good");
    cycles.Run();  // both networks taken since their refusal
    for (int cycle = 0; cycle < 3; ++cycle) {
      EXPECT_FALSE(pass(cycles, false)) << cycle;
      EXPECT_FALSE(cycles.held.RefusesEveryPost()) << cycle;
    }
    EXPECT_EQ(cycles.road.Posted("a/bad"), 5);
  }
  {
    SCOPED_TRACE("left out at the bound, taken at a pass: its network taken since");
    Cycles cycles;
    leftOut(cycles);
    cycles.road.Take("a/bad");
    cycles.road.Take("b/bad");
    EXPECT_FALSE(pass(cycles, true));
    cycles.road.RefuseNetwork("a", true);
    cycles.road.RefuseNetwork("b", true);
    cycles.road.Arrive("a/1");
    EXPECT_FALSE(cycles.Run());
    cycles.road.Arrive("b/1");
    EXPECT_TRUE(cycles.Run()) << "two networks taken, then refused";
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
    EXPECT_TRUE(cycles.held.IsFaultOfTheRoad());
    cycles.road.road = false;
    EXPECT_FALSE(cycles.Run());
    EXPECT_EQ(cycles.road.taken.size(), 2u);
    EXPECT_TRUE(cycles.road.setAside.empty()) << "nothing held against an item";
  }
  {
    SCOPED_TRACE("refusing every post, said of two cycles in a row, ended by a take");
    Cycles cycles;
    cycles.road.RefuseNetwork("bad", true);
    cycles.road.Arrive("bad/1");
    EXPECT_FALSE(cycles.Run());
    EXPECT_FALSE(cycles.held.RefusesEveryPost());
    // A cycle that failed otherwise counts for nothing.
    cycles.held.BeginCycle();
    cycles.held.NoteRefusal({400, "400 Bad Request"}, 100);
    ItemPosters bad;
    bad.networks.push_back(*NetworkOf("bad/1"));
    cycles.held.NoteRefusedOutside({400, "400 Bad Request"}, bad);
    EXPECT_FALSE(cycles.held.EndCycle(false));
    EXPECT_FALSE(cycles.held.RefusesEveryPost());
    cycles.road.Arrive("bad/2");
    EXPECT_FALSE(cycles.Run());
    EXPECT_TRUE(cycles.held.RefusesEveryPost());
    EXPECT_EQ(cycles.held.RefusedPosters(), NetworkOf("bad/1")->Text());
    cycles.road.Arrive("good/1");
    EXPECT_FALSE(cycles.Run());
    EXPECT_FALSE(cycles.held.RefusesEveryPost());
  }
}

// A refused batch of several networks is parted at once: the networks the parent took since it
// last refused them in one part, posted first; every other network in a part of its own, the
// smaller first of networks never refused; meanwhile the fresh posts of a network with a part held
// never go in the clean batch.
TEST(HeldApartItemsTest, ARefusedBatchIsPartedTheLikeliestTogetherAndFirst) {
  Cycles cycles;
  cycles.road.Arrive("x/1");
  cycles.road.Arrive("y/1");
  cycles.Run();
  cycles.road.RefuseNetwork("a", true);
  cycles.road.RefuseNetwork("c", true);
  for (const char* report : {"x/2", "y/2", "a/1", "c/1", "c/2"}) {
    cycles.road.Arrive(report);
  }
  cycles.Run(false, true);  // under a pace: one post a cycle
  EXPECT_EQ(cycles.NetsOfLastCycle(), std::vector<std::string>({"a+c+x+y"}));
  std::vector<std::string> order;
  for (int cycle = 0; cycle < 6; ++cycle) {
    cycles.road.Arrive("x/" + std::to_string(cycle + 3));
    cycles.road.Arrive("c/" + std::to_string(cycle + 3));
    cycles.Run(false, true);
    order.push_back(cycles.NetsOfLastCycle().front());
  }
  EXPECT_EQ(order, std::vector<std::string>({"x+y", "x", "a", "x", "c", "x"}));
  EXPECT_EQ(cycles.road.taken["y/2"], 1);
  EXPECT_EQ(cycles.road.taken["x/4"], 1);
}

// With no network the parent took lately in it (the first posts after a start), a refused batch
// holds none of its networks apart: under a pace, the fresh reports of an honest one go in the
// next clean batch, not after its part; the one refused as its own is held apart from then on.
TEST(HeldApartItemsTest, ABatchOfNetworksNeverTakenHoldsNoneApartForItsRefusal) {
  Cycles cycles;
  cycles.road.RefuseNetwork("c", true);
  for (const char* report : {"x/1", "y/1", "c/1"}) {
    cycles.road.Arrive(report);
  }
  cycles.Run(false, true);
  EXPECT_EQ(cycles.NetsOfLastCycle(), std::vector<std::string>({"c+x+y"}));
  std::vector<std::string> order;
  for (int cycle = 0; cycle < 5; ++cycle) {
    cycles.road.Arrive("x/" + std::to_string(cycle + 2));
    cycles.road.Arrive("y/" + std::to_string(cycle + 2));
    cycles.Run(false, true);
    order.push_back(cycles.NetsOfLastCycle().front());
  }
  EXPECT_EQ(order, std::vector<std::string>({"c", "x+y", "x", "x+y", "y"}));
  for (const char* report : {"x/1", "x/2", "x/3", "x/4", "y/1", "y/2", "y/3", "y/4"}) {
    EXPECT_EQ(cycles.road.taken[report], 1) << report;
  }
}

// Of the parts of networks the parent took since it last refused them, one never refused goes
// before one it refused once, longer ago than the resend spacing, whatever their sizes.
TEST(HeldApartItemsTest, OfNetworksTakenSinceTheOneNeverRefusedGoesFirst) {
  Cycles cycles;
  cycles.road.Refuse("x/0");
  cycles.road.Arrive("x/0");
  cycles.road.Arrive("y/0");
  cycles.Run();
  EXPECT_EQ(cycles.road.taken["y/0"], 1);
  EXPECT_EQ(cycles.road.setAside, std::vector<std::string>({"x/0"}));
  cycles.clock.Advance(kSpacing);
  cycles.road.Arrive("x/1");
  cycles.Run();
  EXPECT_EQ(cycles.road.taken["x/1"], 1);
  cycles.road.Refuse("x/3");
  for (const char* report : {"x/2", "x/3", "y/1", "y/2", "y/3"}) {
    cycles.road.Arrive(report);
  }
  cycles.Run();
  EXPECT_EQ(cycles.NetsOfLastCycle(), std::vector<std::string>({"x+y", "y", "x", "x", "x"}));
}

// The parent takes an item of networks a, b and c (beside what arrived before), then refuses
// everything: eight items of each, refused in two cycles, put the road at fault.
void PutAtFault(Cycles& cycles) {
  for (const char* net : {"a", "b", "c"}) {
    cycles.road.Arrive(std::string(net) + "/taken");
  }
  cycles.Run();
  cycles.road.RefuseAll(true);
  for (int i = 0; i < 8; ++i) {
    for (const char* net : {"a", "b", "c"}) {
      cycles.road.Arrive(std::string(net) + "/" + std::to_string(i));
    }
  }
  EXPECT_FALSE(cycles.Run());
  EXPECT_TRUE(cycles.Run());
}

// At a road fault made of refusals of what was posted, a refused item still holds back only
// itself: each cycle posts the clean batch first, kMostPostsAtFault at the most, and an honest
// item arriving is taken in the next cycle, ending the fault; what was refused in the fault (and
// the stretch that made it) goes back among the fresh posts then, and goes in one batch.
TEST(HeldApartItemsTest, AtAFaultARefusedItemHoldsBackOnlyItself) {
  Cycles cycles;
  PutAtFault(cycles);
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_TRUE(cycles.Run()) << cycle;
    EXPECT_LE(cycles.PostsOfLastCycle(), HeldApartItems::kMostPostsAtFault);
  }
  cycles.road.RefuseAll(false);
  cycles.road.RefuseNetwork("a", true);
  cycles.road.Arrive("honest/1");
  EXPECT_FALSE(cycles.Run());
  EXPECT_EQ(cycles.road.taken["honest/1"], 1);
  EXPECT_EQ(cycles.road.posts.at(cycles.posted), std::vector<std::string>({"honest/1"}))
      << "the clean batch first";
  EXPECT_FALSE(cycles.held.IsRoadAtFault());
  EXPECT_NE(std::find(cycles.road.released.begin(), cycles.road.released.end(),
                      HeldApartRoad::Return::kRefusalForgotten),
            cycles.road.released.end());
  for (int cycle = 0; cycle < 3; ++cycle) {
    cycles.Run();
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(cycles.road.taken["b/" + std::to_string(i)], 1) << i;
    EXPECT_EQ(cycles.road.taken["c/" + std::to_string(i)], 1) << i;
  }
  for (const std::string& report : cycles.road.setAside) {
    EXPECT_EQ(NetOf(report), "a") << "what a fault refused said nothing of it";
  }
}

// At a road fault the passes over what is set aside still post, the cycle's few posts spent or
// not: an item left out at the bound of what is set aside, which the parent takes now, is posted
// again at the pass and its take ends the fault.
TEST(HeldApartItemsTest, AtAFaultThePassesStillPostWhatIsLeftOut) {
  Cycles cycles;
  cycles.road.setAsideFull = true;
  cycles.road.Refuse("d/bad");
  cycles.road.Arrive("d/bad");
  PutAtFault(cycles);
  ASSERT_TRUE(cycles.held.IsRoadAtFault());
  ASSERT_EQ(cycles.held.LeftOut().size(), 1u);
  // The parent takes the left-out item now, and refuses every other.
  cycles.road.RefuseAll(false);
  for (const char* net : {"a", "b", "c"}) {
    cycles.road.RefuseNetwork(net, true);
  }
  cycles.road.Take("d/bad");
  cycles.clock.Advance(1'000'000);
  cycles.posted = cycles.road.posts.size();
  cycles.held.BeginCycle(true);
  cycles.held.Post(cycles.road);
  EXPECT_EQ(cycles.PostsOfLastCycle(), HeldApartItems::kMostPostsAtFault);
  ASSERT_TRUE(cycles.held.HasPostsLeft());
  EXPECT_FALSE(cycles.held.PostLeftOut(cycles.road, cycles.held.LeftOut().front()));
  EXPECT_FALSE(cycles.held.EndCycle());
  EXPECT_FALSE(cycles.held.IsRoadAtFault());
  EXPECT_EQ(cycles.road.taken["d/bad"], 1);
}

// One network's refused items never stop another's, nor make a road fault: twenty at once, then
// one every cycle beside another network's, then the stream stopping while the parent still refuses
// them. Every other item is taken within two cycles of its arrival and each refused one ends aside
// alone.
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
// of refusals in a row, the rest waiting for the next; under a pace, one post a cycle.
TEST(HeldApartItemsTest, RefusalsInARowOrThePaceEndTheCycle) {
  Cycles cycles;
  cycles.road.RefuseAll(true);
  for (int i = 0; i < 64; ++i) {
    cycles.road.Arrive("net/" + std::to_string(i));
  }
  cycles.Run();
  EXPECT_EQ(cycles.PostsOfLastCycle(), HeldApartItems::kMostRefusalsInRow);
  cycles.road.RefuseAll(false);
  cycles.road.Arrive("other/fresh");
  cycles.Run(false, true);
  EXPECT_EQ(cycles.PostsOfLastCycle(), 1u);
  EXPECT_TRUE(cycles.held.IsMoreWaiting()) << "the rest in the next cycle";
}

// An item refused alone goes aside without another post when the parent took another in the cycle
// of its refusal or the next; refused alone while it took nothing, it is posted once more once the
// parent takes, and goes aside when refused then; at a pass over what is set aside it is posted
// again too, and waits still when the parent took nothing. One that cannot go aside is left out:
// no cycle posts it, only the loop's passes (LeftOut).
TEST(HeldApartItemsTest, AnItemRefusedAloneGoesAsideOnlyWhileTheParentTakesOthers) {
  {
    SCOPED_TRACE("beside a take");
    Cycles cycles;
    cycles.road.Refuse("a/bad");
    cycles.road.Arrive("b/good");
    cycles.road.Arrive("a/bad");
    cycles.Run();
    EXPECT_EQ(cycles.road.setAside, std::vector<std::string>({"a/bad"}));
    EXPECT_EQ(cycles.road.Posted("a/bad"), 2) << "in the batch, then alone: no more";
  }
  {
    SCOPED_TRACE("while the parent takes nothing");
    Cycles cycles;
    cycles.road.Refuse("a/bad");
    cycles.road.Arrive("a/bad");
    EXPECT_FALSE(cycles.Run());
    EXPECT_FALSE(cycles.Run());
    EXPECT_EQ(cycles.road.Posted("a/bad"), 1) << "no take: it waits";
    EXPECT_FALSE(cycles.Run(true));
    EXPECT_EQ(cycles.road.Posted("a/bad"), 2) << "posted again at a pass";
    EXPECT_TRUE(cycles.road.setAside.empty()) << "no take since it was refused";
    cycles.road.Arrive("b/good");
    cycles.Run();
    cycles.Run();
    EXPECT_EQ(cycles.road.setAside, std::vector<std::string>({"a/bad"}));
    EXPECT_EQ(cycles.road.Posted("a/bad"), 3) << "once more after the take";
  }
  {
    SCOPED_TRACE("taken when posted again");
    Cycles cycles;
    cycles.road.Refuse("a/flaky");
    cycles.road.Arrive("a/flaky");
    cycles.Run();
    cycles.road.Take("a/flaky");
    cycles.road.Arrive("b/later");
    cycles.Run();
    cycles.Run();
    EXPECT_TRUE(cycles.road.setAside.empty());
    EXPECT_EQ(cycles.road.taken["a/flaky"], 1);
  }
  {
    SCOPED_TRACE("left out at the bound");
    Cycles cycles;
    cycles.road.setAsideFull = true;
    cycles.road.Refuse("a/bad");
    cycles.road.Arrive("b/good");
    cycles.road.Arrive("a/bad");
    cycles.Run();
    ASSERT_EQ(cycles.held.LeftOut().size(), 1u);
    for (int cycle = 0; cycle < 3; ++cycle) {
      cycles.road.Arrive("b/more " + std::to_string(cycle));
      cycles.Run(cycle == 1);
    }
    EXPECT_EQ(cycles.road.Posted("a/bad"), 2) << "only the loop's passes post it again";
    cycles.road.Take("a/bad");
    EXPECT_FALSE(cycles.held.PostLeftOut(cycles.road, cycles.held.LeftOut().front()));
    EXPECT_TRUE(cycles.held.LeftOut().empty());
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

// A 413 teaches the parent's body limit: fresh batches are built below it, less the envelope's
// allowance, and a held item above it is halved before it is posted again; after the spacing a
// larger batch is tried, and once the parent's limit rose, batches grow. A 413 of a body no larger
// than one the parent took lately teaches nothing.
TEST(HeldApartItemsTest, TheBodyLimitIsLearntAndTriedLargerAgain) {
  Cycles cycles;
  cycles.road.bytes = 1000;
  cycles.road.bodyLimit = 15000;
  for (int i = 0; i < 40; ++i) {
    cycles.road.Arrive("a/report " + std::to_string(i));
  }
  EXPECT_FALSE(cycles.Run());
  EXPECT_EQ(cycles.held.RefusedSize(), 20000u);
  EXPECT_EQ(cycles.held.ItemByteLimit(), 20000u - HeldApartItems::kEnvelopeAllowance);
  std::size_t tooLarge = 0;
  for (const auto& post : cycles.road.posts) {
    tooLarge += post.size() * 1000 >= 20000 ? 1 : 0;
  }
  EXPECT_EQ(tooLarge, 2u) << "the whole, then one half, taught it";
  for (int i = 0; i < 20; ++i) {
    cycles.road.Arrive("a/more " + std::to_string(i));
  }
  cycles.Run();
  EXPECT_EQ(cycles.road.LastLimit(),
            cycles.held.RefusedSize() - HeldApartItems::kEnvelopeAllowance);
  EXPECT_LT(cycles.road.LastLimit(), 20000u);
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

  // A body as small as those taken refused with 413: what it held, not its size.
  cycles.held.BeginCycle();
  cycles.held.NoteRefusal({413, "413 Payload Too Large"}, 30000);
  cycles.held.EndCycle(false);
  EXPECT_EQ(cycles.held.RefusedSize(), UINT64_MAX);
}

// Under a pace (one post a cycle) the cycles take the clean batch and what is held apart in turn,
// and the networks held apart take turns among themselves: each gets one post in a round.
TEST(HeldApartItemsTest, UnderAPaceTheSlotsAreSharedByNetwork) {
  Cycles cycles;
  for (const char* net : {"a", "b", "c"}) {
    cycles.road.RefuseNetwork(net, true);
    cycles.road.Arrive(std::string(net) + "/first");
    cycles.Run();  // each refused alone: held apart for the spacing
  }
  std::vector<std::string> sides;
  for (int cycle = 0; cycle < 8; ++cycle) {
    for (const char* net : {"a", "b", "c", "good"}) {
      cycles.road.Arrive(std::string(net) + "/" + std::to_string(cycle));
    }
    cycles.Run(false, true);
    ASSERT_EQ(cycles.PostsOfLastCycle(), 1u);
    sides.push_back(cycles.NetsOfLastCycle().front());
  }
  EXPECT_EQ(sides, std::vector<std::string>({"a", "good", "b", "good", "c", "good", "a", "good"}))
      << "the clean batch holds the good network's alone";
}

// A network the parent took a post of goes first in each round, but one post a round: its many
// refused items never keep a network it never took from its turns, paced or not.
TEST(HeldApartItemsTest, ANetworkTakenOnceTakesOneTurnARound) {
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "not paced");
    Cycles cycles;
    cycles.road.Arrive("a/taken");
    cycles.Run();
    cycles.road.RefuseNetwork("a", true);
    cycles.road.Refuse("b/bad");
    for (int i = 0; i < 32; ++i) {
      cycles.road.Arrive("a/" + std::to_string(i));
    }
    cycles.road.Arrive("b/bad");
    cycles.road.Arrive("b/honest");
    for (int cycle = 0; cycle < 8 && cycles.road.taken["b/honest"] == 0; ++cycle) {
      cycles.Run(false, paced);
    }
    // Its batch refused with a's, then its part and its refused one alone, a's turns between.
    const auto& posts = cycles.road.posts;
    const auto honest = std::find(posts.begin(), posts.end(), std::vector<std::string>{"b/honest"});
    ASSERT_NE(honest, posts.end()) << testing::PrintToString(posts);
    EXPECT_EQ(honest - posts.begin(), 7) << testing::PrintToString(posts);
    EXPECT_EQ(cycles.road.taken["b/honest"], 1);
  }
}

// What the parent took and refused of each network is kept for kMostPostersKept networks at the
// most, the least lately noted forgotten first.
TEST(HeldApartItemsTest, TheRecordsOfNetworksAreBounded) {
  Cycles cycles;
  for (std::size_t net = 0; net < HeldApartItems::kMostPostersKept + 100; ++net) {
    ItemPosters posters;
    posters.networks.push_back(*NetworkOf("n" + std::to_string(net) + "/1"));
    cycles.held.NoteTakenFrom(posters);
  }
  EXPECT_EQ(cycles.held.PostersKeptForTest(), HeldApartItems::kMostPostersKept);
}

}  // namespace
