#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Relay/ClientRegister/Errors.h"
#include "Relay/ClientRegister/ReplicationServerList.h"
#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "tests/fakes/HeapCount.h"
#include "tests/fakes/Relay/RegistrationTestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Route = NotificationRoute;

void SetOwnComputerID(std::int32_t computerID) {
  ASSERT_TRUE(WriteConfigurationNumber(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "ComputerId", computerID));
}

RegistrationRequest Relay(std::uint64_t computerID, std::uint64_t parentID) {
  RegistrationRequest request = Registration(computerID, parentID);
  request.isRelay = true;
  return request;
}

RegistrationRequest ProxyDevice(std::uint64_t computerID, std::uint64_t parentID) {
  RegistrationRequest request = Registration(computerID, parentID);
  request.requiresProxy = true;
  return request;
}

RegistrationRequest Forwarder(std::uint64_t computerID, std::uint64_t parentID,
                              const char* adapter) {
  RegistrationRequest request = Registration(computerID, parentID);
  request.adapters = {WakeOnLANAdapterInfo::Parse(adapter)};
  return request;
}

// An entry one second before the cutoff is no longer current, but is still known: it keeps
// answering Contains and still routes the computers below it. One exactly at the cutoff is current.
TEST_F(RegistrationListTest, EntriesBeforeTheCutoffAreKnownButNotCurrent) {
  const auto list = MakeList(kMicrosecondsPerDay);
  RegisterAt(*list, kNow - kMicrosecondsPerDay - kSecond, Registration(1), "10.0.0.1");
  RegisterAt(*list, kNow - kMicrosecondsPerDay, Registration(2), "10.0.0.2");
  EXPECT_THAT(list->CurrentRegistrations(), ElementsAre(2u));
  EXPECT_THAT(list->RouteToAll().direct, ElementsAre(2u));
  EXPECT_THAT(list->FilterCurrentRegistrations({1, 2, 3}), ElementsAre(2u));
  ASSERT_EQ(list->CurrentRegistrationEntries().size(), 1u);
  EXPECT_EQ(list->CurrentRegistrationEntries()[0].computerID, 2u);

  IPAddress address = Address("192.0.2.9");
  EXPECT_FALSE(list->GetAddress(1, address));
  EXPECT_EQ(address, Address("192.0.2.9"));
  EXPECT_TRUE(list->GetAddress(2, address));
  EXPECT_EQ(address, Address("10.0.0.2"));
  EXPECT_FALSE(list->IsRegisteredComputer(1));
  EXPECT_TRUE(list->IsRegisteredComputer(2));

  EXPECT_TRUE(list->Contains(1));
  RegistrationEntry entry;
  EXPECT_TRUE(list->GetRegistration(1, entry));
  EXPECT_EQ(entry.ipAddress, Address("10.0.0.1"));
  EXPECT_EQ(list->Classify(1), (Route{1, 1}));

  // Time moves on: the entry at the cutoff expires one second later.
  clock.Advance(kSecond);
  EXPECT_THAT(list->CurrentRegistrations(), IsEmpty());
}

TEST_F(RegistrationListTest, LookupsAnswerForKnownComputersOnly) {
  const auto list = MakeList();
  RegistrationRequest relay = Relay(200, 42);
  relay.relayVersion = Version("9.6.1");
  list->Register(relay, Address("10.0.0.200"));
  RegisterAt(*list, kNow - kSecond, Registration(100, 42), "10.0.0.1");
  // Registering again keeps one entry, with the later address and time.
  list->Register(Registration(100, 42), Address("10.0.0.2"));

  RegistrationEntry entry;
  ASSERT_TRUE(list->GetRegistration(100, entry));
  EXPECT_EQ(entry.ipAddress, Address("10.0.0.2"));
  EXPECT_EQ(entry.registrationTime, kNow);
  EXPECT_THAT(list->CurrentRegistrations(), ElementsAre(100u, 200u));

  EXPECT_TRUE(list->IsRelay(200));
  EXPECT_FALSE(list->IsRelay(100));
  EXPECT_FALSE(list->IsRelay(5));
  EXPECT_TRUE(list->IsChildOf(100, 42));
  EXPECT_FALSE(list->IsChildOf(100, 200));
  EXPECT_FALSE(list->IsChildOf(5, 0));
  EXPECT_THAT(list->FilterUnregisteredComputers({5, 100, 5}), ElementsAre(5u, 5u));

  IPAddress address;
  Version version("1.2");
  EXPECT_TRUE(list->GetAddressAndRelayVersion(200, address, version));
  EXPECT_EQ(address, Address("10.0.0.200"));
  EXPECT_EQ(version.ToString().Text(), "9.6.1");
  version = Version("1.2");
  EXPECT_FALSE(list->GetAddressAndRelayVersion(5, address, version));
  EXPECT_EQ(version.ToString().Text(), "1.2");
  RegistrationEntry untouched;
  untouched.computerID = 77;
  EXPECT_FALSE(list->GetRegistration(5, untouched));
  EXPECT_EQ(untouched.computerID, 77u);
}

// Which addresses belong to a current registration follows every change: registering, moving to
// another address, expiring, removal, and the list loaded again from its file.
TEST_F(RegistrationListTest, CurrentAddressesFollowTheRegistrations) {
  auto list = MakeList(kMicrosecondsPerDay);
  RegisterAt(*list, kNow - kMicrosecondsPerDay - kSecond, Registration(1), "10.0.0.1");
  list->Register(Registration(2), Address("10.0.0.2"));
  list->Register(Registration(3), Address("10.0.0.3"));
  list->Register(Registration(3), Address("10.0.0.4"));
  list->Register(Registration(5), Address("10.0.0.5"));
  list->Register(Registration(6), Address("10.0.0.5"));
  list->Remove(5);
  const auto current = [&](RelayRegistrationList& each) {
    std::vector<std::string> found;
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                "::ffff:10.0.0.2", "10.0.0.9"}) {
      if (each.IsCurrentAddress(Address(address))) {
        found.push_back(address);
      }
    }
    return found;
  };
  const std::vector<std::string> expected = {"10.0.0.2", "10.0.0.4", "10.0.0.5", "::ffff:10.0.0.2"};
  EXPECT_EQ(current(*list), expected);
  list->CommitUpdatedRegistrations();
  list.reset();
  list = MakeList(kMicrosecondsPerDay);
  EXPECT_EQ(current(*list), expected);
  clock.Advance(kMicrosecondsPerDay + kSecond);
  EXPECT_EQ(current(*list), std::vector<std::string>{});
}

// Registrations loaded at the start count for the network each registered from last, as before
// the restart: a flood of new computers from one /24 stopped at its share (14 of a bound of 16)
// stays stopped across two restarts, while another network's new computer is kept each time.
TEST_F(RegistrationListTest, RegistrationsLoadedAtTheStartCountForTheirNetworks) {
  StoreClientRegisterSetting("MaxRegistrationCount", "16");
  auto list = MakeList();
  for (std::uint64_t computerID = 1; computerID <= 14; ++computerID) {
    list->Register(Registration(computerID), Address("10.0.0.1"));
  }
  EXPECT_THROW(list->Register(Registration(15), Address("10.0.0.2")), RegistrationRefused);
  const struct {
    std::uint64_t flood;
    std::uint64_t other;
    const char* from;
  } restarts[] = {{15, 17, "10.0.1.1"}, {16, 18, "10.0.2.1"}};
  for (const auto& restart : restarts) {
    SCOPED_TRACE(restart.from);
    list->CommitUpdatedRegistrations();
    list.reset();
    list = MakeList();
    EXPECT_THROW(list->Register(Registration(restart.flood), Address("10.0.0.3")),
                 RegistrationRefused);
    list->Register(Registration(restart.other), Address(restart.from));
  }
  EXPECT_THAT(list->FilterUnregisteredComputers({15, 16, 17, 18}), ElementsAre(15u, 16u));
}

// A computer counts once, in the network it registered from last, and a removed one no more: 13 of
// a flood's 14 computers registering again from another /24 leave its /24 one, so its next new
// computer is kept and the other's refused; once 12 of them are removed, the room they took is
// free again.
TEST_F(RegistrationListTest, AComputerCountsOnceWhereItRegisteredLastAndARemovedOneNoMore) {
  StoreClientRegisterSetting("MaxRegistrationCount", "16");
  const auto list = MakeList();
  for (std::uint64_t computerID = 1; computerID <= 14; ++computerID) {
    list->Register(Registration(computerID), Address("10.0.0.1"));
  }
  EXPECT_THROW(list->Register(Registration(15), Address("10.0.0.2")), RegistrationRefused);
  for (std::uint64_t computerID = 1; computerID <= 13; ++computerID) {
    list->Register(Registration(computerID), Address("10.0.1.1"));
  }
  list->Register(Registration(15), Address("10.0.0.2"));
  EXPECT_THROW(list->Register(Registration(16), Address("10.0.1.2")), RegistrationRefused);
  for (std::uint64_t computerID = 1; computerID <= 12; ++computerID) {
    list->Remove(computerID);
  }
  list->Register(Registration(16), Address("10.0.1.2"));
  EXPECT_THAT(list->FilterUnregisteredComputers({1, 13, 15, 16}), ElementsAre(1u));
}

// A registration removed for its age counts no more either: a flood's 14 computers of two days
// ago stop its 15th, and once they expire the 15th is kept.
TEST_F(RegistrationListTest, AnExpiredRegistrationCountsNoMore) {
  StoreClientRegisterSetting("MaxRegistrationCount", "16");
  StoreClientRegisterSetting("PermanentExpirationPeriodDays", "1");
  const auto list = MakeList();
  for (std::uint64_t computerID = 1; computerID <= 14; ++computerID) {
    RegisterAt(*list, kNow - 2 * kMicrosecondsPerDay, Registration(computerID), "10.0.0.1");
  }
  EXPECT_THROW(list->Register(Registration(15), Address("10.0.0.2")), RegistrationRefused);
  list->RemoveExpiredRegistrations();
  list->Register(Registration(15), Address("10.0.0.2"));
  EXPECT_THAT(list->FilterUnregisteredComputers({1, 15}), ElementsAre(1u));
}

// The list keeps of a registration what its lookups read, a few hundred bytes until its commit
// and less after, however long the texts its head brought (1 KiB each of MAC list and hardware
// information here: a list that kept them would take some 5 KB a registration).
TEST_F(RegistrationListTest, ARegistrationTakesAFewHundredBytesWhateverItsHead) {
  const auto list = MakeList();
  constexpr std::uint64_t kCount = 5'000;
  const HeapCount heap;
  for (std::uint64_t computerID = 1; computerID <= kCount; ++computerID) {
    RegistrationRequest request =
        Forwarder(computerID, 42, "00-11-22-33-44-55_10.1.0.0/16_10.1.2.3_0");
    request.clientVersion = Version("10.0.7.52");
    request.macList = CopiedUString<UTF8>(std::string(1024, 'm'));
    request.hardwareInfo = CopiedUString<UTF8>(std::string(1024, 'h'));
    list->Register(request, Address("10.1.2.3"));
  }
  EXPECT_LT(heap.PeakGrowthBytes() / kCount, 512u);
}

// Nothing in the relay calls the operations of other implementations; a call is a fault of ours.
TEST_F(RegistrationListTest, UnsupportedOperationsRefuse) {
  const auto list = MakeList();
  ReplicationServerList servers;
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } kCases[] = {
      {"GetServerID", [&] { list->GetServerID(); },
       "Requirement failure at RelayRegistrationList: 529 (false)"},
      {"CountChildren", [&] { list->CountChildren(1); },
       "Requirement failure at RelayRegistrationList: 515 (false)"},
      {"CountChildRelays", [&] { list->CountChildRelays(1); },
       "Requirement failure at RelayRegistrationList: 522 (false)"},
      {"GetReplicationServers", [&] { list->GetReplicationServers(servers); },
       "Requirement failure at RelayRegistrationList: 536 (false)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no failure";
    } catch (const RequirementFailure& failure) {
      EXPECT_EQ(failure.Message(), c.message);
    }
  }
  CopiedUString<UTF8> url("kept");
  EXPECT_FALSE(list->GetServerURL(1, url));
  EXPECT_EQ(url.Text(), "kept");
  EXPECT_TRUE(servers.IsEmpty());
  EXPECT_THROW(servers.URLOf(1), ReplicationServerNotFound);
}

// The relay's own ID: a 64-bit binary value, else the DWORD taken unsigned, else 0.
TEST_F(RegistrationListTest, OwnComputerIDReadsTheBinaryThenTheDWORD) {
  const struct {
    const char* value;
    std::uint64_t expected;
  } kCases[] = {
      {"dword:0000002a", 42},
      {"hex:05,00,00,00,01,00,00,00", 4'294'967'301u},
      {"dword:ffffffff", 4'294'967'295u},
      {nullptr, 0},
  };
  const auto list = MakeList();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "absent");
    const ScratchDirectory root;
    if (c.value != nullptr) {
      std::filesystem::create_directories(root.Path("registry"));
      WriteFile(root.Path("registry/HKEY_LOCAL_MACHINE.reg"),
                std::string("Windows Registry Editor Version 5.00\n\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\DididaririRaderi\\"
                            "GlobalOptions]\n\"ComputerId\"=") +
                    c.value + "\n");
    }
    EXPECT_EQ(list->OwnComputerID(), c.expected);
  }
}

// The population of the routing tests below a relay whose own ComputerID is 42.
class RoutingTest : public RegistrationListTest {
 protected:
  RoutingTest() {
    SetOwnComputerID(42);
    list->Register(Registration(100, 42), Address("10.0.0.100"));
    list->Register(Registration(101, 0), Address("10.0.0.101"));
    RegisterAt(*list, kNow - 2 * kMicrosecondsPerDay, Relay(200, 42));  // expired
    list->Register(Registration(201, 200), Address("10.0.0.201"));
    list->Register(Registration(202, 201), Address("10.0.0.202"));
    list->Register(Registration(300, 999), Address("10.0.0.250"));
    list->Register(Registration(400, 401), Address("10.0.0.40"));
    list->Register(Registration(401, 400), Address("10.0.0.41"));
    list->Register(Registration(501, 0), Address("10.0.0.51"));
    list->Register(Registration(502, 501), Address("10.0.0.52"));
    list->Register(ProxyDevice(600, 42), Address("10.0.0.60"));
  }
  std::unique_ptr<RelayRegistrationList> list = MakeList();
};

TEST_F(RoutingTest, ClassifyWalksTheParentsUpToThisRelay) {
  const struct {
    std::uint64_t computerID;
    Route route;
  } kCases[] = {
      {100, {1, 100}},  // plain computer below this relay
      {101, {1, 101}},  // the same with ParentID 0
      {202, {2, 200}},  // two levels below an expired child relay
      {200, {2, 200}},  // the child relay itself
      {300, {0, 0}},    // parent unknown
      {400, {0, 0}},    // a cycle of two
      {42, {1, 42}},    // this relay, without an entry
      {502, {2, 501}},  // below a plain computer with ParentID 0
      {600, {3, 0}},    // a proxy device
      {7, {0, 0}},      // unknown
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.computerID);
    EXPECT_EQ(list->Classify(c.computerID), c.route);
  }
}

TEST_F(RoutingTest, RouteComputersAndGroupByRouteKeepOrderAndDropTheUnreachable) {
  const NotificationRoutes routes = list->RouteComputers({300, 202, 100});
  EXPECT_THAT(routes.direct, ElementsAre(100u));
  EXPECT_THAT(routes.routes, ElementsAre(Route{2, 200}));

  std::vector<MailboxVersionItem> items;
  for (const std::uint64_t computerID : {202, 300, 100, 201, 101}) {
    items.push_back({computerID, ManyVersion{static_cast<std::uint32_t>(computerID), 1}});
  }
  const MailboxVersionRoutes grouped = list->GroupByRoute(items);
  ASSERT_EQ(grouped.direct.size(), 2u);
  EXPECT_EQ(grouped.direct[0].computerID, 100u);
  EXPECT_EQ(grouped.direct[1].computerID, 101u);
  EXPECT_EQ(grouped.direct[1].version[0], 101u);
  ASSERT_EQ(grouped.routed.size(), 1u);
  const std::vector<MailboxVersionItem>& viaRelay = grouped.routed.at(Route{2, 200});
  ASSERT_EQ(viaRelay.size(), 2u);
  EXPECT_EQ(viaRelay[0].computerID, 202u);
  EXPECT_EQ(viaRelay[1].computerID, 201u);
}

// Every current computer once: clients directly, each child relay by its route, the proxy agent
// once at the end; computers below others are reached through them.
TEST_F(RegistrationListTest, RouteToAllReachesEveryCurrentComputerOnce) {
  SetOwnComputerID(42);
  const auto list = MakeList();
  list->Register(Registration(100, 42), Address("10.0.0.100"));
  list->Register(Registration(101, 0), Address("10.0.0.101"));
  list->Register(Relay(200, 42), Address("10.0.0.200"));
  list->Register(Registration(201, 200), Address("10.0.0.201"));
  list->Register(ProxyDevice(600, 42), Address("10.0.0.60"));
  list->Register(ProxyDevice(601, 0), Address("10.0.0.61"));
  RegisterAt(*list, kNow - 2 * kMicrosecondsPerDay, Registration(102, 42));
  NotificationRoutes routes = list->RouteToAll();
  EXPECT_THAT(routes.direct, ElementsAre(100u, 101u));
  EXPECT_THAT(routes.routes, ElementsAre(Route{2, 200}, Route{3, 0}));

  // The relay's own entry goes direct whatever its flags; without one it is not added.
  list->Register(Relay(42, 7), Address("127.0.0.1"));
  routes = list->RouteToAll();
  EXPECT_THAT(routes.direct, ElementsAre(42u, 100u, 101u));
}

TEST_F(RegistrationListTest, WakeOnLANGoesToCurrentForwardersOfExactlyThatSubnet) {
  SetOwnComputerID(42);
  const auto list = MakeList();
  list->Register(Relay(200, 42), Address("10.0.0.200"));
  list->Register(Forwarder(700, 42, "00-11-22-33-44-55_10.1.0.0/16_10.1.0.7_1"),
                 Address("10.1.0.7"));
  list->Register(Forwarder(701, 42, "00-11-22-33-44-56_10.1.0.0/24_10.1.0.8_1"),
                 Address("10.1.0.8"));
  list->Register(Forwarder(702, 42, "00-11-22-33-44-57_10.1.0.0/16_10.1.0.9_0"),
                 Address("10.1.0.9"));
  list->Register(Forwarder(703, 42, "00-11-22-33-44-58_10.2.0.0/16_10.2.0.3_1"),
                 Address("10.2.0.3"));
  list->Register(Forwarder(704, 200, "00-11-22-33-44-59_10.1.0.0/16_10.1.0.4_1"),
                 Address("10.1.0.4"));
  RegisterAt(*list, kNow - 2 * kMicrosecondsPerDay,
             Forwarder(705, 42, "00-11-22-33-44-5a_10.1.0.0/16_10.1.0.5_1"));
  list->Register(Registration(706, 42), Address("10.1.0.6"));
  const NotificationRoutes routes =
      list->RouteToWakeOnLANForwarders(IPSubnet(UText<UTF8>("10.1.0.0/16")));
  EXPECT_THAT(routes.direct, ElementsAre(700u));
  EXPECT_THAT(routes.routes, ElementsAre(Route{2, 200}));
}

}  // namespace
