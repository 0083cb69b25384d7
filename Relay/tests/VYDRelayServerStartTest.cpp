#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "tests/fakes/PKI/TLSTestSupport.h"
#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/Relay/OwnClientReceiver.h"
#include "tests/fakes/Relay/RelayProcess.h"
#include "tests/fakes/Relay/TestKeyStorage.h"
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
    SeedDevelopmentMasthead();
    port = FreePort();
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
  // Runs the relay until it tells its own client to register, which it does once it listens, and
  // checks that; then stops it with SIGTERM and answers its exit status.
  int RunUntilListeningThenStop(OwnClientReceiver& ownClient) {
    RelayProcess relay({"-d"});
    EXPECT_TRUE(OwnClientReceiver::IsRegisterDatagram(ownClient.Receive()));
    EXPECT_TRUE(IsListening(port));
    relay.Signal(SIGTERM);
    return relay.Finish();
  }

  const TestPKI& pki = TestPKI::Instance();
  ScratchDirectory scratch;
  TestKeyStorage keys{scratch};
  std::uint16_t port = 0;
};

// An authenticating relay without its private key refuses to start: the missing file and the
// refusal on critical, the refusal and what to do about it on the console too, its port never
// opened, the run shut down, no chain file left.
TEST_F(VYDRelayServerStartTest, AuthenticatingWithoutTheKeyRefusesToStart) {
  Set(kClientSettings, "VYDRelay", "Comm", "Authenticating", "1");
  const FinishedRelay relay = RunRelayToEnd({"-d"}, scratch.Path());
  EXPECT_EQ(relay.status, 2);
  const std::string log = Log();
  const std::string missing = " - No client private key exists at " + scratch.Path() +
                              "/client/KeyStorage/__EncryptedClientKey.pvk\r\n";
  const std::string refusal =
      "Cannot start in authenticating mode: the client certificates either do not exist or are "
      "not valid. The client must perform a successful key exchange before authenticating mode "
      "can be used.";
  const std::string advice =
      "Authenticating mode (_VYDRelay_Comm_Authenticating) needs the local client's certificate, "
      "CA certificate and private key in " +
      scratch.Path() +
      "/client/KeyStorage: set the setting to 0, start the relay and let the local client "
      "complete a key exchange through it, then set the setting back to 1.";
  EXPECT_EQ(relay.error, refusal + "\n" + advice + "\n");
  ASSERT_THAT(log, HasSubstr(missing));
  EXPECT_THAT(log.substr(log.find(missing)), HasSubstr(" - " + refusal + "\r\n"));
  EXPECT_THAT(log, HasSubstr(" - " + advice + "\r\n"));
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

// Another socket holds the port: the relay says so, on the console as soon as its first try
// fails (before the second, 30 s later, is logged), and retries in 30 s; a SIGTERM meanwhile ends
// it at once, the shut-down line last and the chain file gone.
TEST_F(VYDRelayServerStartTest, ATakenPortIsRetriedAndAStopEndsTheWait) {
  keys.WriteKey(pki.Computer().key.Get());
  const HandleHolder taken = ListenOnEveryAddress();
  SetPort(PortOf(taken.Get()));
  RelayProcess relay({"-d"});
  const std::string unable = "Unable to start http server: socket may already be in use on port " +
                             std::to_string(PortOf(taken.Get())) +
                             ", next retry in 30 seconds and every 30 seconds until it listens. "
                             "Can't listen on address [";
  ASSERT_TRUE(relay.ReadOutputUntil(unable));
  const std::string log = Log();
  EXPECT_EQ(log.find(unable), log.rfind(unable)) << "printed only at a later try";
  ASSERT_TRUE(WaitForFileToHold(LogPath(), unable));
  const auto signalled = std::chrono::steady_clock::now();
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
  EXPECT_THAT(Log(), EndsWith(" - VYD Relay shutting down\r\n"));
  EXPECT_THAT(TemporaryFiles(scratch), IsEmpty());
}

// Once it listens, the relay tells its own client to register: one "Register" datagram to the
// client's UDP port at its registered address.
TEST_F(VYDRelayServerStartTest, OnceListeningTheOwnClientIsToldToRegister) {
  keys.WriteKey(pki.Computer().key.Get());
  OwnClientReceiver ownClient;
  EXPECT_EQ(RunUntilListeningThenStop(ownClient), 0);
  ownClient.SendMarker();
  EXPECT_EQ(ownClient.Receive(), "END") << "a second datagram";
}

// Damaged client credentials are no credentials: a certificate of garbage, or a key protected
// under another machine's key (a relay restored or moved to another machine), is said on critical
// with its reader's failure, and the relay runs and serves without client credentials.
TEST_F(VYDRelayServerStartTest, DamagedClientCredentialsAreReportedAndTheRelayServesOn) {
  const struct {
    const char* name;
    std::function<void()> spoil;
    const char* line;
  } cases[] = {
      {"certificate of garbage",
       [&] { keys.Write(TestKeyStorage::kCertificate, std::string(4096, 'Z')); },
       " - Error reading client certificate file: "},
      {"key under another machine's key",
       [&] { WriteFile(scratch.Path("registry/machine.key"), std::string(32, 'k')); },
       " - Error reading client private key file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LogPath());
    std::filesystem::remove(scratch.Path("registry/machine.key"));
    keys.WriteCurrent(pki.Computer().certificate.Get(), pki.ClientCA().certificate.Get(),
                      pki.Computer().key.Get());
    c.spoil();
    OwnClientReceiver ownClient;
    EXPECT_EQ(RunUntilListeningThenStop(ownClient), 0);
    EXPECT_THAT(Log(), HasSubstr(c.line));
    EXPECT_THAT(Log(), Not(HasSubstr("Error detected during RelayRun()")));
  }
}

// Asks the port for "/" over plain HTTP until an answer's status line arrives (true) or the minute
// passes; a refused connection is tried again 5 ms later, an accepted one waits 10 s at most.
bool AwaitFirstAnswer(std::uint16_t port) {
  const std::int64_t deadline = Clock::System().DeadlineAfter(kLongestRelayWait);
  const std::string request = "GET / HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
  while (Clock::System().MonotonicMicroseconds() < deadline) {
    HandleHolder client;
    try {
      client = ConnectTo("127.0.0.1", port, "127.0.0.2");
    } catch (const std::runtime_error&) {
    }
    const timeval bound{10, 0};
    if (!client.IsEmpty() &&
        ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 &&
        ::send(client.Get(), request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      char head[9] = {};
      std::size_t got = 0;
      while (got < 9) {
        const ssize_t count = ::recv(client.Get(), head + got, 9 - got, 0);
        if (count <= 0) {
          break;
        }
        got += static_cast<std::size_t>(count);
      }
      if (got == 9 && std::string(head, 9) == "HTTP/1.1 ") {
        return true;
      }
    }
    ::usleep(5000);
  }
  return false;
}

// The DER form of the certificate a TLS client on 127.0.0.2 is shown on the port; empty when no
// handshake completes.
std::string ServedCertificate(std::uint16_t port) {
  const HandleHolder socket = ConnectTo("127.0.0.1", port, "127.0.0.2");
  const AutoSSL_CTX context = ClientContext(TLS1_2_VERSION, 0);
  const AutoSSL ssl(SSL_new(context.Get()));
  if (socket.IsEmpty() || !ssl || SSL_set_fd(ssl.Get(), socket.Get()) != 1 ||
      SSL_connect(ssl.Get()) != 1) {
    return {};
  }
  X509* const shown = SSL_get0_peer_certificate(ssl.Get());
  unsigned char* der = nullptr;
  const int length = shown != nullptr ? i2d_X509(shown, &der) : 0;
  std::string bytes = length > 0 ? std::string(reinterpret_cast<char*>(der), length) : "";
  OPENSSL_free(der);
  SSL_shutdown(ssl.Get());
  return bytes;
}

// Without credentials of its own the relay serves a generated "Tarvok Server" certificate: the
// first start on a state root makes its key and keeps it (owner-only) below the server storage
// folder; a second start reads it back, answers its first request within a few seconds of being
// started (making a new key took seconds, tens of them on a loaded machine) and shows the same
// certificate.
TEST_F(VYDRelayServerStartTest, AKeptGeneratedCertificateMakesAFastStart) {
  Set(kClientSettings, "VYDRelay", "HTTPServer", "UseSSLFlag", "0");
  const std::string kept = scratch.Path("server/TarvokServer.pem");
  std::string first;
  {
    RelayProcess relay({"-d"});
    ASSERT_TRUE(AwaitFirstAnswer(port));
    struct stat status {};
    ASSERT_EQ(::stat(kept.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    first = ServedCertificate(port);
    ASSERT_FALSE(first.empty());
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Finish(), 0);
  }
  const std::string keptBytes = ReadFile(kept);
  const auto started = std::chrono::steady_clock::now();
  RelayProcess relay({"-d"});
  ASSERT_TRUE(AwaitFirstAnswer(port));
  const auto tookToAnswer = std::chrono::steady_clock::now() - started;
  EXPECT_LT(tookToAnswer, std::chrono::seconds(3))
      << std::chrono::duration_cast<std::chrono::milliseconds>(tookToAnswer).count() << " ms";
  EXPECT_EQ(ServedCertificate(port), first);
  EXPECT_EQ(ReadFile(kept), keptBytes);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Finish(), 0);
}

// The relay run in the console of a pseudo-terminal of its own, its controlling terminal, where a
// pass-phrase prompt would appear and wait, as when an admin runs it by hand.
class RelayOnTerminal {
 public:
  explicit RelayOnTerminal(const std::vector<std::string>& arguments) {
    std::vector<char*> argv{const_cast<char*>(VYDRELAY_EXECUTABLE)};
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    int master = -1;
    pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execv(VYDRELAY_EXECUTABLE, argv.data());
      ::_exit(127);
    }
    master_.Reset(master);
  }
  ~RelayOnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RelayOnTerminal(const RelayOnTerminal&) = delete;
  RelayOnTerminal& operator=(const RelayOnTerminal&) = delete;

  void Signal(int signal) { ::kill(pid_, signal); }
  // Reads what the relay writes to its terminal until it ends, a minute at most (then it is
  // killed), and answers its exit status (-1 when killed).
  int Finish() {
    const std::int64_t deadline = Clock::System().DeadlineAfter(kLongestRelayWait);
    while (ReadSome(deadline)) {
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reads what the terminal shows now, without waiting.
  const std::string& Shown() {
    while (ReadSome(Clock::System().MonotonicMicroseconds())) {
    }
    return shown_;
  }

 private:
  // False at the end of the terminal (every holder of the other side closed it) or the deadline.
  bool ReadSome(std::int64_t deadline) {
    if (!Clock::System().WaitUntil(master_.Get(), deadline)) {
      return false;
    }
    char buffer[4096];
    const ssize_t got = ::read(master_.Get(), buffer, sizeof buffer);
    if (got <= 0) {
      return false;
    }
    shown_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  HandleHolder master_;
  std::string shown_;
};

// An encrypted server key is an unreadable key: nothing asks the terminal for a pass phrase, the
// key is reported as the one that cannot be read, and Ctrl-C ends the run. The client's key storage
// holds no key, so the server's own files are the ones it reads.
TEST_F(VYDRelayServerStartTest, AnEncryptedServerKeyNeverPromptsAndIsAnUnreadableKey) {
  const AutoBIO memory(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PrivateKey(memory.Get(), pki.Server().key.Get(), EVP_aes_256_cbc(),
                                     reinterpret_cast<const unsigned char*>("secret"), 6, nullptr,
                                     nullptr),
            1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory.Get(), &data);
  WriteFile(scratch.Path("private.key"), std::string(data, static_cast<std::size_t>(length)));

  RelayOnTerminal relay({"-d"});
  ASSERT_TRUE(WaitForFileToHold(LogPath(), " - Cannot create the SSL context. "));
  EXPECT_THAT(relay.Shown(), Not(HasSubstr("pass phrase")));
  relay.Signal(SIGINT);
  const int status = relay.Finish();
  EXPECT_TRUE(status == 0 || status == 2) << status;
  EXPECT_THAT(relay.Shown(), Not(HasSubstr("pass phrase")));
  EXPECT_THAT(Log(), HasSubstr("Private key must be stored along with the certificate or "
                               "SSLPrivateKeyFilePath must be set to a proper value."));
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("CrashReports")));
}

}  // namespace
