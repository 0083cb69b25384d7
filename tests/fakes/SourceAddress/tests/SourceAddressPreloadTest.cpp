#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/SourceAddress/PreloadEnvironment.h"

namespace {

// Runs the probe against the port of 127.0.0.1 under the preloaded library with the environment
// entries given; answers its exit status.
int RunProbe(std::uint16_t port, const std::vector<std::string>& environment) {
  std::vector<std::string> entries = environment;
  entries.push_back(std::string("LD_PRELOAD=") + SOURCE_ADDRESS_PRELOAD);
  AllowPreloadUnderSanitizer(entries);
  std::vector<char*> envp;
  for (std::string& entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::string portText = std::to_string(port);
  char address[] = "127.0.0.1";
  char* argv[] = {const_cast<char*>(SOURCE_ADDRESS_PROBE), address, portText.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, SOURCE_ADDRESS_PROBE, nullptr, nullptr, argv, envp.data()) != 0) {
    return -1;
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The peer address of the next connection to the listener ("" when none came within a minute).
std::string AcceptedPeer(int listener) {
  pollfd ready{listener, POLLIN, 0};
  if (poll(&ready, 1, 60000) != 1) {
    return std::string();
  }
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const HandleHolder accepted(
      ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

TEST(SourceAddressPreloadTest, ConnectionsLeaveFromTheNamedAddressOnlyWhenItIsSet) {
  struct Case {
    std::vector<std::string> environment;
    std::string peer;
  };
  const std::vector<Case> cases = {
      {{"VYD_TEST_SOURCE_ADDRESS=127.0.0.10"}, "127.0.0.10"},
      {{"VYD_TEST_SOURCE_ADDRESS=127.0.0.11"}, "127.0.0.11"},
      {{}, "127.0.0.1"},
  };
  const HandleHolder listener = ListenOnLoopback("127.0.0.1");
  const std::uint16_t port = BoundPort(listener.Get());
  for (const Case& c : cases) {
    ASSERT_EQ(RunProbe(port, c.environment), 0) << c.peer;
    EXPECT_EQ(AcceptedPeer(listener.Get()), c.peer);
  }
}

// A source address that is not one fails the connection instead of leaving from another address.
TEST(SourceAddressPreloadTest, AnUnusableSourceAddressFailsTheConnection) {
  const HandleHolder listener = ListenOnLoopback("127.0.0.1");
  const std::uint16_t port = BoundPort(listener.Get());
  EXPECT_EQ(RunProbe(port, {"VYD_TEST_SOURCE_ADDRESS=not-an-address"}), 2);
  EXPECT_EQ(RunProbe(port, {"VYD_TEST_SOURCE_ADDRESS=10.255.255.1"}), 2);  // not local
}

}  // namespace
