#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/tests/OwnClientReceiver.h"
#include "Relay/tests/RelayProcess.h"
#include "Relay/tests/TestKeyStorage.h"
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

// Once it listens, the relay tells its own client to register: one "Register" datagram to the
// client's UDP port at its registered address.
TEST_F(VYDRelayServerStartTest, OnceListeningTheOwnClientIsToldToRegister) {
  keys.WriteKey(pki.Computer().key.Get());
  OwnClientReceiver ownClient;
  RelayProcess relay({"-d"});
  EXPECT_TRUE(OwnClientReceiver::IsRegisterDatagram(ownClient.Receive()));
  EXPECT_TRUE(IsListening(port));
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Finish(), 1);
  ownClient.SendMarker();
  EXPECT_EQ(ownClient.Receive(), "END") << "a second datagram";
}

}  // namespace
