#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "Relay/Diagnostics/DiagnosticsSession.h"
#include "Relay/Diagnostics/DiagnosticsSessionStore.h"
#include "Relay/Diagnostics/Errors.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

constexpr std::int64_t kSecond = kMicrosecondsPerSecond;

struct StoreFixture {
  StoreFixture() { StartOpenSSLForTest(); }
  ScratchDirectory scratch;
  FakeClock clock;
  const ScopedClock installed{clock};
};

bool IsBase64Token(const std::string& token) {
  return token.size() == 27 &&
         token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") ==
             std::string::npos;
}

TEST(DiagnosticsSessionStoreTest, NonceIsTheDigestInBase64WithoutItsLastCharacter) {
  StartOpenSSLForTest();
  EXPECT_EQ(MakeLoginFormNonce(UText<UTF8>(std::string(16, '\0'))).Text(),
            UText<UTF8>("4SnyfFEDvFzES83woV4WDURQZv8"));
  EXPECT_EQ(MakeLoginFormNonce("abc").Text(), UText<UTF8>("qZk+NkcGgWq6PiVxeFDCbJzQ2J0"));
}

// The stored "{obf}" form is unprotected; a plain one is taken as it stands; none means none.
TEST(DiagnosticsSessionStoreTest, ThePasswordIsReadProtectedOrPlain) {
  StoreFixture fixture;
  EXPECT_FALSE(DiagnosticsSessionStore().HasPassword());
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Diagnostics", "Password",
                                       ProtectSettingValue("pw").Text()));
  const DiagnosticsSessionStore protectedStore;
  EXPECT_TRUE(protectedStore.IsPassword("pw"));
  EXPECT_FALSE(protectedStore.IsPassword("pw "));
  EXPECT_FALSE(protectedStore.IsPassword("Pw"));
  EXPECT_FALSE(protectedStore.IsPassword(""));
  ASSERT_TRUE(
      WriteConfigurationString(kClientSettings, "VYDRelay", "Diagnostics", "Password", "plain"));
  EXPECT_TRUE(DiagnosticsSessionStore().IsPassword("plain"));
}

std::string Upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// A login token is good once, for 600 s, and only when this store issued it: a changed digit, a
// token of another store (another process's secret) or the same token in capitals is refused.
TEST(DiagnosticsSessionStoreTest, LoginTokensAreTakenOnceWhileFresh) {
  StoreFixture fixture;
  DiagnosticsSessionStore store;
  const std::string first = store.IssueLoginToken().Text().StdString();
  const std::string second = store.IssueLoginToken().Text().StdString();
  EXPECT_EQ(first.size(), 112u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);
  EXPECT_FALSE(store.TakeLoginToken("4SnyfFEDvFzES83woV4WDURQZv8"));
  EXPECT_FALSE(store.TakeLoginToken(""));
  EXPECT_FALSE(store.TakeLoginToken(std::string(112, 'z')));
  EXPECT_FALSE(DiagnosticsSessionStore().TakeLoginToken(first));
  for (const std::size_t digit : {0, 20, 60, 111}) {
    std::string changed = first;
    changed[digit] = changed[digit] == '0' ? '1' : '0';
    EXPECT_FALSE(store.TakeLoginToken(changed)) << digit;
  }
  EXPECT_TRUE(store.TakeLoginToken(first));
  EXPECT_FALSE(store.TakeLoginToken(first));
  EXPECT_FALSE(store.TakeLoginToken(Upper(first)));
  fixture.clock.Advance(600 * kSecond);
  EXPECT_TRUE(store.TakeLoginToken(second));
  const std::string late = store.IssueLoginToken().Text().StdString();
  fixture.clock.Advance(601 * kSecond);
  EXPECT_FALSE(store.TakeLoginToken(late));
}

// However many forms others ask for meanwhile, an administrator's form stays good, and the
// tokens taken are forgotten once they expire, so the store does not grow with its age.
TEST(DiagnosticsSessionStoreTest, NoFloodOfFormsSpoilsAToken) {
  StoreFixture fixture;
  DiagnosticsSessionStore store;
  const std::string administrators = store.IssueLoginToken().Text().StdString();
  std::string stranger;
  for (int i = 0; i < 10'000; ++i) {
    stranger = store.IssueLoginToken().Text().StdString();
  }
  EXPECT_TRUE(store.TakeLoginToken(stranger));
  EXPECT_TRUE(store.TakeLoginToken(administrators));
  EXPECT_EQ(store.TakenTokenCountForTest(), 2u);
  fixture.clock.Advance(601 * kSecond);
  store.RemoveExpired();
  EXPECT_EQ(store.TakenTokenCountForTest(), 0u);
}

// A session is open up to and at 600 s, gone after; the 101st drops the oldest.
TEST(DiagnosticsSessionStoreTest, SessionsExpireAndAreCapped) {
  StoreFixture fixture;
  DiagnosticsSessionStore store;
  const std::string token = store.OpenSession().Text().StdString();
  EXPECT_TRUE(IsBase64Token(token));
  EXPECT_FALSE(store.IsSessionOpen(""));
  EXPECT_FALSE(store.IsSessionOpen(token.substr(1)));
  fixture.clock.Advance(600 * kSecond);
  EXPECT_TRUE(store.IsSessionOpen(token));
  fixture.clock.Advance(1);
  EXPECT_FALSE(store.IsSessionOpen(token));
  EXPECT_EQ(store.SessionCountForTest(), 0u);

  std::set<std::string> tokens;
  const std::string oldest = store.OpenSession().Text().StdString();
  for (std::size_t i = 0; i < DiagnosticsSessionStore::kMostSessions; ++i) {
    tokens.insert(store.OpenSession().Text().StdString());
  }
  EXPECT_EQ(tokens.size(), DiagnosticsSessionStore::kMostSessions);
  EXPECT_EQ(store.SessionCountForTest(), DiagnosticsSessionStore::kMostSessions);
  EXPECT_FALSE(store.IsSessionOpen(oldest));
  EXPECT_TRUE(store.IsSessionOpen(*tokens.begin()));
}

// Five failures within ten minutes block the address, not another, until they leave the window.
TEST(DiagnosticsSessionStoreTest, FailedLoginsBlockTheirAddressForTheWindow) {
  StoreFixture fixture;
  DiagnosticsSessionStore store;
  const IPAddress attacker("127.0.0.2");
  const IPAddress other("127.0.0.3");
  for (int i = 0; i < 4; ++i) {
    store.NoteFailedLogin(attacker);
    fixture.clock.Advance(kSecond);
  }
  EXPECT_FALSE(store.IsLoginBlocked(attacker));
  store.NoteFailedLogin(attacker);
  EXPECT_TRUE(store.IsLoginBlocked(attacker));
  EXPECT_FALSE(store.IsLoginBlocked(other));
  // The first failure leaves the window 600 s after it came: four remain.
  fixture.clock.Advance(597 * kSecond);
  EXPECT_FALSE(store.IsLoginBlocked(attacker));
  store.NoteFailedLogin(attacker);
  EXPECT_TRUE(store.IsLoginBlocked(attacker));
  fixture.clock.Advance(601 * kSecond);
  EXPECT_FALSE(store.IsLoginBlocked(attacker));
}

// The address of the crowd's member `i` (of 65,536).
IPAddress CrowdMember(int i) {
  return IPAddress(
      UText<UTF8>("198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
}

// A crowd of addresses, each staying under its own limit, is refused once the crowd has failed as
// often as the overall budget allows: every other address with it, a new one too, but never the
// relay's own machine; the refusal ends with the window.
TEST(DiagnosticsSessionStoreTest, ACrowdOfAddressesIsRefusedOverallWithinTheBudget) {
  StoreFixture fixture;
  DiagnosticsSessionStore store;
  std::size_t tried = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 300; ++i) {
      // As the plug-in does: a refused login is never tried.
      if (!store.IsLoginBlocked(CrowdMember(i))) {
        store.NoteFailedLogin(CrowdMember(i));
        ++tried;
      }
    }
    fixture.clock.Advance(kSecond);
  }
  EXPECT_EQ(tried, DiagnosticsSessionStore::kMostFailedLoginsOverall);
  for (const char* address : {"198.18.0.0", "198.19.9.9", "2001:db8::1"}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(store.IsLoginBlocked(IPAddress(UText<UTF8>(address))));
  }
  for (const char* own : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(own);
    EXPECT_FALSE(store.IsLoginBlocked(IPAddress(UText<UTF8>(own))));
  }
  fixture.clock.Advance(DiagnosticsSessionStore::kFailedLoginWindow);
  EXPECT_FALSE(store.IsLoginBlocked(CrowdMember(0)));
}

// The addresses of one IPv6 /64 are one host's: their failures count together.
TEST(DiagnosticsSessionStoreTest, AnIPv6SlashSixtyFourFailsAsOneAddress) {
  StoreFixture fixture;
  DiagnosticsSessionStore store;
  for (int i = 1; i <= 5; ++i) {
    store.NoteFailedLogin(IPAddress(UText<UTF8>("2001:db8:1:2::" + std::to_string(i))));
  }
  EXPECT_TRUE(store.IsLoginBlocked(IPAddress(UText<UTF8>("2001:db8:1:2:ffff::99"))));
  EXPECT_FALSE(store.IsLoginBlocked(IPAddress(UText<UTF8>("2001:db8:1:3::1"))));
}

// More failing addresses than the table holds: the table stays within its bound, and a refused
// address is never the one that makes room, so it stays refused whatever the others do.
TEST(DiagnosticsSessionStoreTest, ABlockedAddressStaysBlockedWhateverOthersDo) {
  StoreFixture fixture;
  DiagnosticsSessionStore store;
  const IPAddress own("127.0.0.1");
  for (std::size_t i = 0; i < DiagnosticsSessionStore::kMostFailedLogins; ++i) {
    store.NoteFailedLogin(own);
  }
  ASSERT_TRUE(store.IsLoginBlocked(own));
  for (int i = 0; i < static_cast<int>(DiagnosticsSessionStore::kMostFailingAddresses) + 25; ++i) {
    fixture.clock.Advance(1'000);
    store.NoteFailedLogin(CrowdMember(i));
  }
  EXPECT_EQ(store.FailingAddressCountForTest(), DiagnosticsSessionStore::kMostFailingAddresses);
  EXPECT_TRUE(store.IsLoginBlocked(own));
}

TEST(DiagnosticsSessionStoreTest, ASessionTokenHasAtMost128Bytes) {
  StoreFixture fixture;
  EXPECT_NO_THROW(DiagnosticsSession(UText<UTF8>(std::string(128, 'a'))));
  EXPECT_THROW(DiagnosticsSession(UText<UTF8>(std::string(129, 'a'))), InvalidSessionToken);
}

}  // namespace
