// The real VYDRelay executable (through tests/fakes/Relay/RelayProcess.h) holding two thousand
// connections under a small open-file limit, set for the relay it starts; a machine whose hard
// limit is too low skips the test and says so. Loopback addresses only.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/Relay/OwnClientReceiver.h"
#include "tests/fakes/Relay/RelayProcess.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// A GET of the target on the connection, and the whole answer ("" when none came within a
// minute).
std::string Get(int socket, const char* target) {
  const std::string request =
      std::string("GET ") + target + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
  ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
  const timeval patience{60, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string answer;
  char buffer[4096];
  ssize_t count;
  while ((count = ::recv(socket, buffer, sizeof buffer, 0)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  return answer;
}

// The load floor of the whole relay: the real VYDRelay in the console on a state root seeded as
// `make run` seeds one (the server and client storage paths, no server certificate, so it makes
// its RSA key), its port one the test reserved, started under a soft limit of 1,024 descriptors.
// Once it listens (it tells its own client to register, which the receiver awaits for a minute, as
// a first start makes its RSA key first), it holds 2,048 idle connections from 127.0.0.2. That it accepted every
// one shows at the 2,049th: at the connection limit it is not taken until one of the others
// closes, and then it is answered, which it could not be while an earlier one still waited for its
// accept. Once all close, a GET of a published file is answered.
TEST(RelayLoadTest, TheRelayHoldsTwoThousandConnectionsUnderASmallLimit) {
  constexpr rlim_t kRelayLimit = 1024;
  constexpr int kConnections = 2048;
  const OpenFileLimit ours(kConnections + 256);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (!ours.IsRaised() || limit.rlim_max < 2 * kConnections + 256) {
    GTEST_SKIP() << "the hard open-file limit " << limit.rlim_max << " is below "
                 << 2 * kConnections + 256 << ", the relay's need for 2,048 connections";
  }
  const ScratchDirectory scratch;
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                       "StoragePath", "server"));
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", "client"));
  SeedDevelopmentMasthead();
  std::filesystem::create_directories(scratch.Path("server/wwwrootvyd/qzmirror"));
  WriteFile(scratch.Path("server/wwwrootvyd/qzmirror/hello.txt"), "hi\n");
  OwnClientReceiver ownClient;

  // The port is free when chosen, but another test of the machine may take it before the relay
  // binds it, which ends the relay's start: then it is tried once more on a fresh port.
  std::uint16_t port = 0;
  std::optional<RelayProcess> relay;
  std::string failedStarts;
  for (int attempt = 0; attempt < 2 && !relay; ++attempt) {
    port = FreePort();
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber",
                                         std::to_string(port)));
    {
      const SoftOpenFileLimit small(kRelayLimit);  // the relay inherits it
      relay.emplace(std::vector<CopiedUString<UTF8>>{CopiedUString<UTF8>("-d")});
    }
    if (!OwnClientReceiver::IsRegisterDatagram(ownClient.Receive())) {
      relay->Signal(SIGTERM);
      relay->Finish();
      failedStarts += relay->Output();
      relay.reset();
    }
  }
  ASSERT_TRUE(relay.has_value()) << "the relay did not start listening: " << failedStarts;

  std::vector<HandleHolder> idle;
  idle.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    idle.push_back(ConnectTo("127.0.0.1", port, "127.0.0.2"));
  }
  const HandleHolder last = ConnectTo("127.0.0.1", port, "127.0.0.2");
  idle.front().Reset();
  EXPECT_THAT(Get(last.Get(), "/qzmirror/hello.txt"), EndsWith("\r\n\r\nhi\n"));
  idle.clear();
  const HandleHolder after = ConnectTo("127.0.0.1", port, "127.0.0.2");
  EXPECT_THAT(Get(after.Get(), "/qzmirror/hello.txt"), EndsWith("\r\n\r\nhi\n"));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
  EXPECT_THAT(ReadFile(scratch.Path("logfile.txt")), Not(HasSubstr("accept error")));
}

}  // namespace
