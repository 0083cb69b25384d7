#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Relay/Diagnostics/DiagnosticsSession.h"
#include "Relay/Diagnostics/DiagnosticsSessionStore.h"
#include "Relay/Diagnostics/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/tests/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

constexpr std::int64_t kSecond = 1'000'000;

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

// A login token is good once, for 600 s, and only when this store issued it; the oldest of more
// than 1,000 goes.
TEST(DiagnosticsSessionStoreTest, LoginTokensAreTakenOnceWhileFresh) {
  StoreFixture fixture;
  DiagnosticsSessionStore store;
  const std::string first = store.IssueLoginToken().Text().StdString();
  const std::string second = store.IssueLoginToken().Text().StdString();
  EXPECT_TRUE(IsBase64Token(first));
  EXPECT_NE(first, second);
  EXPECT_FALSE(store.TakeLoginToken("4SnyfFEDvFzES83woV4WDURQZv8"));
  EXPECT_FALSE(store.TakeLoginToken(""));
  EXPECT_TRUE(store.TakeLoginToken(first));
  EXPECT_FALSE(store.TakeLoginToken(first));
  fixture.clock.Advance(600 * kSecond);
  EXPECT_TRUE(store.TakeLoginToken(second));
  const std::string late = store.IssueLoginToken().Text().StdString();
  fixture.clock.Advance(601 * kSecond);
  EXPECT_FALSE(store.TakeLoginToken(late));

  const std::string oldest = store.IssueLoginToken().Text().StdString();
  std::string newest;
  for (std::size_t i = 0; i < DiagnosticsSessionStore::kMostLoginTokens; ++i) {
    newest = store.IssueLoginToken().Text().StdString();
  }
  EXPECT_FALSE(store.TakeLoginToken(oldest));
  EXPECT_TRUE(store.TakeLoginToken(newest));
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

TEST(DiagnosticsSessionStoreTest, ASessionTokenHasAtMost128Bytes) {
  StoreFixture fixture;
  EXPECT_NO_THROW(DiagnosticsSession(UText<UTF8>(std::string(128, 'a'))));
  EXPECT_THROW(DiagnosticsSession(UText<UTF8>(std::string(129, 'a'))), InvalidSessionToken);
}

}  // namespace
