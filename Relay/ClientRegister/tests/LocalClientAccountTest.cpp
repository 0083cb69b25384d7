/*
 * Checks which accounts count as local clients and how a connection is judged by the owner of its
 * peer socket. The fixture gives each test a scratch configuration and an account that is neither
 * root nor the test's own, so that only the LocalClientAccounts setting can get it accepted.
 * Connections are real loopback pairs, judged first with the real lookup and then with a fake one.
 */
#include "Relay/ClientRegister/LocalClientAccount.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Relay/FakePeerAccounts.h"
#include "tests/fakes/Relay/HeldByChild.h"
#include "tests/fakes/Relay/OtherAccount.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

void SetAccounts(const char* accounts) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Comm", "LocalClientAccounts",
                                       accounts));
}

class LocalClientAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    other = FindOtherAccount();
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // `other` unchecked.
    ASSERT_TRUE(other) << "no account but root and the test's own";
  }
  ScratchDirectory root;
  std::optional<OtherAccount> other;
};

TEST_F(LocalClientAccountTest, AcceptsRootTheRelaysAccountAndTheNamedAccountsOnly) {
  EXPECT_TRUE(IsLocalClientAccount(0));
  EXPECT_TRUE(IsLocalClientAccount(::geteuid()));
  // Refused while nothing is configured, which ties the acceptances below to the setting.
  EXPECT_FALSE(IsLocalClientAccount(other->uid));
  struct Case {
    std::string setting;
    bool accepted;
  };
  // Names are separated by semicolons, blanks around them are ignored, and an unknown name does
  // not spoil the ones after it. A name must match whole, so one with an "x" added is refused.
  // Refusals that follow acceptances also show that the setting is read again at each call.
  const Case cases[] = {
      {other->name, true},
      {" no-such-account ; " + other->name + " ", true},
      {"no-such-account", false},
      {other->name + "x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    SetAccounts(c.setting.c_str());
    EXPECT_EQ(IsLocalClientAccount(other->uid), c.accepted);
  }
}

TEST_F(LocalClientAccountTest, JudgesAConnectionByItsPeersOwner) {
  const HandleHolder listener = ListenOnLoopback();
  ConnectedPair pair = ConnectPair(listener.Get());
  // The real lookup names this test's own account for the peer, yet the peer's socket is this
  // very process's: no client of the relay is. Held by another process, it is.
  EXPECT_FALSE(IsLocalClientConnection(pair.server.Get()));
  {
    // The client end moves to the child here, so the later blocks use only the server end and pass
    // a fake lookup.
    const HeldByChild elsewhere(std::move(pair.client));
    EXPECT_TRUE(IsLocalClientConnection(pair.server.Get()));
  }

  {
    FakePeerAccounts accounts;
    accounts.SetOwner(other->uid);
    // The same connection and owner are judged twice with only the setting changed in between.
    EXPECT_FALSE(IsLocalClientConnection(pair.server.Get(), &accounts));
    SetAccounts(other->name.c_str());
    EXPECT_TRUE(IsLocalClientConnection(pair.server.Get(), &accounts));
  }
  // A lookup that finds no owner and one that throws must both end in a refusal, without the
  // exception reaching the caller.
  for (FakePeerAccounts::Answer failing : {
           FakePeerAccounts::Answer([](int) { return std::optional<std::uint32_t>(); }),
           FakePeerAccounts::Answer([](int) -> std::optional<std::uint32_t> {
             throw SocketError(EPERM);
           }),
       }) {
    FakePeerAccounts accounts(failing);
    EXPECT_FALSE(IsLocalClientConnection(pair.server.Get(), &accounts));
  }
}

}  // namespace
