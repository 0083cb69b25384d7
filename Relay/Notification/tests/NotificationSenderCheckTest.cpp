/*
 * Tests how the sender of a notification is accepted: its address lies in a configured subnet, or
 * it is an address of the parent relay's host. The first two tests take the list parser and the
 * subnet match by themselves. The next two keep one check object alive while settings change, so
 * they also pin that it sees new values; a fake resolver or fake socket owners stand in for the
 * system. The last test asks the real resolver.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Relay/Notification/NotificationSenderCheck.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/Relay/FakePeerAccounts.h"
#include "tests/fakes/Relay/OtherAccount.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

std::vector<std::string> Texts(const std::vector<IPSubnet>& subnets) {
  std::vector<std::string> texts;
  for (const IPSubnet& subnet : subnets) {
    texts.push_back(IPSubnet::Format(subnet).Text().StdString());
  }
  return texts;
}

void SetParentURL(const char* url) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                       "ParentRelayURL", url));
}

void SetAllowedSenders(const char* subnets) {
  ASSERT_TRUE(
      WriteConfigurationString(kClientSettings, "VYDRelay", "Notify", "AllowedSenders", subnets));
}

// Entries are subnets or single addresses, blanks around them ignored; a host part is taken as
// its network; anything else is skipped without stopping the rest.
TEST(NotificationSenderCheckTest, AllowedSendersKeepsEveryEntryThatIsASubnetOrAnAddress) {
  // Seven entries survive. A bare address gets the full length of its family, /32 or /128, and an
  // IPv4-mapped one becomes IPv4 first. Leading zeros in a length do not matter, 0008 reading as
  // 8. Skipped are a length above 32 for IPv4, a missing length or address, a zone such as %2, and
  // a mapped address with a length.
  EXPECT_THAT(Texts(ParseAllowedSenders(
                  " 127.0.0.0/29 ;10.1.2.3;;bad;10.0.0.0/33;10.9.9.9/24;::1;fe80::/10;1.2.3.4/;"
                  "/8;::ffff:192.0.2.1;10.0.0.0/0008;fe80::1%2/64;::ffff:10.0.0.0/104;"
                  "::ffff:10.0.0.0/64")),
              ElementsAre("127.0.0.0/29", "10.1.2.3/32", "10.9.9.0/24", "::1/128", "fe80::/10",
                          "192.0.2.1/32", "10.0.0.0/8"));
  EXPECT_TRUE(ParseAllowedSenders("").empty());
}

TEST(NotificationSenderCheckTest, AnAddressIsInASubnetOfItsFamilyByTheNetworkBits) {
  struct Case {
    const char* address;
    const char* subnet;
    bool inside;
  } const cases[] = {
      {"127.0.0.7", "127.0.0.0/29", true},      {"127.0.0.8", "127.0.0.0/29", false},
      {"::ffff:127.0.0.3", "127.0.0.0/29", true}, {"::1", "127.0.0.0/8", false},
      {"fe80::1", "fe80::/10", true},           {"10.0.0.1", "0.0.0.0/0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " in " + c.subnet);
    EXPECT_EQ(IsAddressInSubnet(IPAddress(c.address), IPSubnet(c.subnet)), c.inside);
  }
}

// The parent's host is resolved once and its answer kept for at most a minute, or until the
// setting names another host; senders in "AllowedSenders" pass without being the parent.
TEST(NotificationSenderCheckTest, TheParentHostIsResolvedAtMostOncePerMinute) {
  ScratchDirectory scratch;
  FakeClock clock;
  const ScopedClock installed(clock);
  std::vector<std::string> asked;
  // Records the host and gives the same two addresses whatever it is, so asked shows when the
  // check resolved anew.
  NotificationSenderCheck check([&](UText<UTF8> host) {
    asked.push_back(host.StdString());
    return std::vector<IPAddress>{IPAddress("192.0.2.7"), IPAddress("2001:db8::7")};
  });
  SetParentURL("http://parent.test:52311/cgi-bin/qzenterprise/clientregister.exe");

  EXPECT_TRUE(check.IsAllowedSender(IPAddress("192.0.2.7")));
  EXPECT_TRUE(check.IsAllowedSender(IPAddress("::ffff:192.0.2.7")));
  EXPECT_TRUE(check.IsAllowedSender(IPAddress("2001:db8::7")));
  EXPECT_FALSE(check.IsAllowedSender(IPAddress("192.0.2.8")));
  // One unit short of the lifetime the kept answer still serves; the further step of 1 reaches the
  // lifetime exactly, which is already enough for a second lookup.
  clock.Advance(NotificationSenderCheck::kCacheLifetime - 1);
  EXPECT_TRUE(check.IsAllowedSender(IPAddress("192.0.2.7")));
  EXPECT_EQ(asked.size(), 1u);
  clock.Advance(1);
  EXPECT_TRUE(check.IsAllowedSender(IPAddress("192.0.2.7")));
  EXPECT_EQ(asked.size(), 2u);

  // The clock stands still here, so the third lookup comes from the changed host alone. The
  // literal reaches the resolver without its brackets and port.
  SetParentURL("https://[2001:db8::9]:52311/x");
  EXPECT_TRUE(check.IsAllowedSender(IPAddress("192.0.2.7")));
  EXPECT_THAT(asked, ElementsAre("parent.test", "parent.test", "2001:db8::9"));

  SetAllowedSenders("192.0.2.0/29");
  EXPECT_TRUE(check.IsAllowedSender(IPAddress("192.0.2.6")));
  EXPECT_FALSE(check.IsAllowedSender(IPAddress("192.0.2.8")));
}

// A loopback address is any local program's: a sender there is the parent only when the owner of
// its socket is a local client account, as for the relay's own agent. Unset, "ParentRelayURL"
// names no parent at all (its default URL is a loopback one).
TEST(NotificationSenderCheckTest, ALoopbackParentIsALocalClientAccountsSocket) {
  ScratchDirectory scratch;
  const std::optional<OtherAccount> other = FindOtherAccount();
  ASSERT_TRUE(other) << "no account but root and the test's own";
  // The fake reads this variable by reference, so setting it before a question decides who owns
  // the sender's socket. Owner 0 passes with no account listed.
  std::uint32_t owner = 0;
  FakePeerAccounts accounts([&owner](int) { return std::optional<std::uint32_t>(owner); });
  NotificationSenderCheck check(&NotificationSenderCheck::ResolveHostAddresses, &accounts);
  struct Case {
    const char* parentURL;  // null: unset
    const char* localAccounts;
    const char* sender;
    std::uint32_t owner;
    bool allowed;
  };
  const Case cases[] = {
      {nullptr, "", "127.0.0.1", 0, false},
      {"http://127.0.0.1:52311/x", "", "127.0.0.1", 0, true},
      {"http://127.0.0.1:52311/x", "", "::ffff:127.0.0.1", 0, true},
      {"http://127.0.0.1:52311/x", "", "127.0.0.1", other->uid, false},
      {"http://127.0.0.1:52311/x", other->name.c_str(), "127.0.0.1", other->uid, true},
      {"http://127.0.0.2:52311/x", "", "127.0.0.2", other->uid, false},
      {"http://[::1]:52311/x", "", "::1", other->uid, false},
      {"http://[::1]:52311/x", "", "::1", 0, true},
      {"http://127.0.0.2:52311/x", "", "127.0.0.1", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parentURL ? c.parentURL : "unset") + " " + c.sender + " " +
                 std::to_string(c.owner));
    if (c.parentURL != nullptr) {
      SetParentURL(c.parentURL);
    }
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Comm",
                                         "LocalClientAccounts", c.localAccounts));
    owner = c.owner;
    EXPECT_EQ(check.IsAllowedSender(IPAddress(c.sender), 3), c.allowed);
  }
  // Without a connection no loopback sender is the parent.
  owner = 0;
  EXPECT_FALSE(check.IsAllowedSender(IPAddress("127.0.0.1")));
}

TEST(NotificationSenderCheckTest, TheSystemResolverAnswersNamesAndLiterals) {
  EXPECT_THAT(NotificationSenderCheck::ResolveHostAddresses("127.0.0.1"),
              ElementsAre(IPAddress("127.0.0.1")));
  // Contains and not ElementsAre, because a system may also map localhost to ::1.
  EXPECT_THAT(NotificationSenderCheck::ResolveHostAddresses("localhost"),
              Contains(IPAddress("127.0.0.1")));
}

}  // namespace
