#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/tests/RelayProcess.h"
#include "Relay/tests/TestKeyStorage.h"
#include "Shared/Portable/Vantreel/Platform/tests/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A socket of the test listening on every IPv4 address, on a port of the system's choice.
HandleHolder ListenOnEveryAddress() {
  HandleHolder listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (listener.IsEmpty() ||
      ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.Get(), 8) != 0) {
    throw std::runtime_error("cannot listen");
  }
  return listener;
}

std::uint16_t PortOf(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

bool IsListening(std::uint16_t port) {
  const HandleHolder client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(client.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

// The real VYDRelay started in the console on a scratch state root, as `make run` seeds one (the
// server and client storage paths), with the local client's key storage holding the test PKI's
// computer certificate and CA, a server certificate in the default files, and the relay's port one
// that nothing listens on now.
struct VYDRelayServerStartTest : ::testing::Test {
  VYDRelayServerStartTest() {
    Set(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions", "StoragePath", "server");
    // A server certificate of its own, so that a start does not spend seconds making an RSA key.
    Set(kClientSettings, "VYDRelay", "HTTPServer", "UseSSLFlag", "1");
    WriteFile(scratch.Path("certfile.pem"), CertificatePEM(pki.Server().certificate.Get()));
    WriteFile(scratch.Path("private.key"), PrivateKeyPEM(pki.Server().key.Get()));
    keys.WriteCertificate(TestKeyStorage::kCertificate, pki.Computer().certificate.Get());
    keys.WriteCertificate(TestKeyStorage::kCACertificate, pki.ClientCA().certificate.Get());
    {
      const HandleHolder reserved = ListenOnEveryAddress();
      port = PortOf(reserved.Get());
    }
    SetPort(port);
  }
  static void Set(SettingStoreKind kind, const char* application, const char* module,
                  const char* variable, const std::string& value) {
    ASSERT_TRUE(WriteConfigurationString(kind, application, module, variable, value));
  }
  static void SetPort(std::uint16_t relayPort) {
    Set(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber", std::to_string(relayPort));
  }
  std::string Log() { return ReadFile(scratch.Path("logfile.txt")); }
  std::string LogPath() { return scratch.Path("logfile.txt"); }

  const TestPKI& pki = TestPKI::Instance();
  ScratchDirectory scratch;
  TestKeyStorage keys{scratch};
  std::uint16_t port = 0;
};

// An authenticating relay without its private key refuses to start: the missing file and the
// refusal on critical, its port never opened, the run shut down, no chain file left.
TEST_F(VYDRelayServerStartTest, AuthenticatingWithoutTheKeyRefusesToStart) {
  Set(kClientSettings, "VYDRelay", "Comm", "Authenticating", "1");
  const FinishedRelay relay = RunRelayToEnd({"-d"}, scratch.Path());
  EXPECT_EQ(relay.status, 2);
  const std::string log = Log();
  const std::string missing = " - No client private key exists at " + scratch.Path() +
                              "/client/KeyStorage/__EncryptedClientKey.pvk\r\n";
  const std::string refusal =
      " - Cannot start in authenticating mode: the client certificates either do not exist or are "
      "not valid. The client must perform a successful key exchange before authenticating mode "
      "can be used.\r\n";
  ASSERT_THAT(log, HasSubstr(missing));
  EXPECT_THAT(log.substr(log.find(missing)), HasSubstr(refusal));
  EXPECT_THAT(log, EndsWith(" - VYD Relay shutting down\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("Unable to start http server")));
  EXPECT_FALSE(IsListening(port));
  EXPECT_THAT(TemporaryFiles(scratch), IsEmpty());
}

// A client certificate that libssl refuses (signed with SHA-1) ends the run through the run's
// boundary; nothing is left listening.
TEST_F(VYDRelayServerStartTest, ASHA1ClientCertificateEndsTheRunVisibly) {
  keys.WriteCertificate(TestKeyStorage::kCertificate, SHA1ComputerForTest().certificate.Get());
  keys.WriteKey(pki.Computer().key.Get());
  const FinishedRelay relay = RunRelayToEnd({"-d"}, scratch.Path());
  EXPECT_EQ(relay.status, 2);
  EXPECT_THAT(relay.error, HasSubstr("Error detected during RelayRun() :"));
  EXPECT_THAT(Log(), HasSubstr(" - Error detected during RelayRun() :"));
  EXPECT_FALSE(IsListening(port));
  EXPECT_THAT(TemporaryFiles(scratch), IsEmpty());
}

// Another socket holds the port: the relay says so and retries in 30 s; a SIGTERM meanwhile ends
// it at once, the shut-down line last and the chain file gone.
TEST_F(VYDRelayServerStartTest, ATakenPortIsRetriedAndAStopEndsTheWait) {
  keys.WriteKey(pki.Computer().key.Get());
  const HandleHolder taken = ListenOnEveryAddress();
  SetPort(PortOf(taken.Get()));
  RelayProcess relay({"-d"});
  ASSERT_TRUE(WaitForFileToHold(
      LogPath(), "Unable to start http server: socket may already be in use on port " +
                     std::to_string(PortOf(taken.Get())) + ", next retry in 30 seconds"));
  const auto signalled = std::chrono::steady_clock::now();
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Finish(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(1));
  EXPECT_THAT(Log(), EndsWith(" - VYD Relay shutting down\r\n"));
  EXPECT_THAT(TemporaryFiles(scratch), IsEmpty());
}

// The register datagram that the relay's own client (ComputerID 42 at 127.0.0.1) receives once
// the relay listens: a receiver for it, and the settings and registration that make the relay send
// it. Nothing else tells a test that the relay listens without polling.
class OwnClientReceiver {
 public:
  OwnClientReceiver() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the receiver");
    }
    const timeval patience{60, 0};
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    VYDRelayServerStartTest::Set(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                 "BatchDelay", "0");
    VYDRelayServerStartTest::Set(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                 "UDPMessagePort", std::to_string(PortOf(socket_.Get())));
    WriteConfigurationNumber(kMachineSettings, "DididaririRaderi", "GlobalOptions", "ComputerId",
                             42);
    const FileLocation database = ClientRegisterSettings().RegistrationDatabaseLocation();
    PrepareRegistrationDatabase(database);
    RelayRegistrationList list(database, kMicrosecondsPerDay);
    RegistrationRequest own;
    own.computerID = 42;
    list.Register(own, IPAddress(UText<UTF8>("127.0.0.1")));
  }
  // The next datagram (empty after a minute without one).
  std::string Receive() {
    char datagram[512];
    const ssize_t length = ::recv(socket_.Get(), datagram, sizeof datagram, 0);
    return length > 0 ? std::string(datagram, static_cast<std::size_t>(length)) : std::string();
  }
  int Socket() const { return socket_.Get(); }

 private:
  HandleHolder socket_{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
};

bool IsRegisterDatagram(const std::string& datagram) {
  return datagram.size() == 21 && datagram.starts_with("VYD10") &&
         datagram.substr(9, 4) == std::string("\0\0\0\x07", 4);
}

// Once it listens, the relay tells its own client to register: one "Register" datagram to the
// client's UDP port at its registered address.
TEST_F(VYDRelayServerStartTest, OnceListeningTheOwnClientIsToldToRegister) {
  keys.WriteKey(pki.Computer().key.Get());
  OwnClientReceiver ownClient;
  RelayProcess relay({"-d"});
  EXPECT_TRUE(IsRegisterDatagram(ownClient.Receive()));
  EXPECT_TRUE(IsListening(port));
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Finish(), 1);
  // Whatever the relay sent is queued before a marker sent once it has ended.
  const HandleHolder sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in target{};
  socklen_t targetLength = sizeof target;
  ::getsockname(ownClient.Socket(), reinterpret_cast<sockaddr*>(&target), &targetLength);
  ::sendto(sender.Get(), "END", 3, 0, reinterpret_cast<const sockaddr*>(&target), targetLength);
  EXPECT_EQ(ownClient.Receive(), "END") << "a second datagram";
}

// A GET of the file on the connection and its whole answer ("" when none came within a minute).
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

// The load floor of the whole relay, as `make run` seeds it (no server certificate: it makes its
// RSA key) and started under a soft limit of 1,024 descriptors: it listens within 30 s and holds
// 2,048 idle connections. That it accepted every one shows at the 2,049th: at the connection
// limit it is not taken until one of the others closes, and then it is answered, which it could
// not be while an earlier one still waited for its accept. Once all close, a GET is answered.
TEST_F(VYDRelayServerStartTest, TheRelayHoldsTwoThousandConnectionsUnderASmallLimit) {
  constexpr rlim_t kRelayLimit = 1024;
  constexpr int kConnections = 2048;
  const OpenFileLimit ours(kConnections + 256);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (!ours.IsRaised() || limit.rlim_max < 2 * kConnections + 256) {
    GTEST_SKIP() << "the hard open-file limit " << limit.rlim_max << " is below "
                 << 2 * kConnections + 256 << ", the relay's need for 2,048 connections";
  }
  Set(kClientSettings, "VYDRelay", "HTTPServer", "UseSSLFlag", "0");
  std::filesystem::create_directories(scratch.Path("server/wwwrootvyd/qzmirror"));
  WriteFile(scratch.Path("server/wwwrootvyd/qzmirror/hello.txt"), "hi\n");
  OwnClientReceiver ownClient;

  const auto started = std::chrono::steady_clock::now();
  std::optional<RelayProcess> relay;
  {
    rlimit small = limit;
    small.rlim_cur = kRelayLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    relay.emplace(std::vector<CopiedUString<UTF8>>{CopiedUString<UTF8>("-d")});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_TRUE(IsRegisterDatagram(ownClient.Receive()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  std::vector<HandleHolder> idle;
  idle.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    idle.push_back(ConnectTo("127.0.0.1", port, "127.0.0.2"));
  }
  HandleHolder last = ConnectTo("127.0.0.1", port, "127.0.0.2");
  idle.front().Reset();
  EXPECT_THAT(Get(last.Get(), "/qzmirror/hello.txt"), EndsWith("\r\n\r\nhi\n"));
  idle.clear();
  const HandleHolder after = ConnectTo("127.0.0.1", port, "127.0.0.2");
  EXPECT_THAT(Get(after.Get(), "/qzmirror/hello.txt"), EndsWith("\r\n\r\nhi\n"));
  EXPECT_THAT(Log(), Not(HasSubstr("accept error")));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 1);
}

}  // namespace
