#include "Relay/ClientRegister/LocalClientAccount.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/tests/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// An account other than root and the test's own, by name and ID; none on a machine without one.
struct OtherAccount {
  std::string name;
  std::uint32_t uid = 0;
};
std::optional<OtherAccount> FindOtherAccount() {
  for (const char* name : {"nobody", "daemon", "bin"}) {
    if (const passwd* entry = ::getpwnam(name);
        entry != nullptr && entry->pw_uid != 0 && entry->pw_uid != ::geteuid()) {
      return OtherAccount{name, entry->pw_uid};
    }
  }
  return std::nullopt;
}

void SetAccounts(const char* accounts) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Comm", "LocalClientAccounts",
                                       accounts));
}

class LocalClientAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    other = FindOtherAccount();
    if (!other) {
      GTEST_SKIP() << "no other account on this machine";
    }
  }
  ScratchDirectory root;
  std::optional<OtherAccount> other;
};

TEST_F(LocalClientAccountTest, AcceptsRootTheRelaysAccountAndTheNamedAccountsOnly) {
  EXPECT_TRUE(IsLocalClientAccount(0));
  EXPECT_TRUE(IsLocalClientAccount(::geteuid()));
  EXPECT_FALSE(IsLocalClientAccount(other->uid));
  struct Case {
    std::string setting;
    bool accepted;
  };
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
  const ConnectedPair pair = ConnectPair(listener.Get());
  // The real lookup names this test's own account for its own connection.
  EXPECT_TRUE(IsLocalClientConnection(pair.server.Get()));

  const std::uint32_t otherUID = other->uid;
  {
    const ScopedOverride<PeerAccountLookup> lookup(
        &SetPeerAccountLookupForTest,
        [otherUID](int) { return std::optional<std::uint32_t>(otherUID); });
    EXPECT_FALSE(IsLocalClientConnection(pair.server.Get()));
    SetAccounts(other->name.c_str());
    EXPECT_TRUE(IsLocalClientConnection(pair.server.Get()));
  }
  for (const PeerAccountLookup& failing : {
           PeerAccountLookup([](int) { return std::optional<std::uint32_t>(); }),
           PeerAccountLookup([](int) -> std::optional<std::uint32_t> {
             throw SocketError(EPERM);
           }),
       }) {
    const ScopedOverride<PeerAccountLookup> lookup(&SetPeerAccountLookupForTest, failing);
    EXPECT_FALSE(IsLocalClientConnection(pair.server.Get()));
  }
}

}  // namespace
