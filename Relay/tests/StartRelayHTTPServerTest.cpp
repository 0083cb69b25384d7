#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ActionSiteReportCertificate.h"
#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/Diagnostics/DiagnosticsSessionStore.h"
#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/State/InitializeDownloadStateDatabase.h"
#include "tests/fakes/HTTP/FixedRequesterPolicy.h"
#include "tests/fakes/Relay/AmpleVolumeRoom.h"
#include "tests/fakes/Relay/EchoEndpoint.h"
#include "tests/fakes/Relay/FakePeerAccounts.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/Masthead/MastheadRegistry.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLock.h"
#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Relay/GatherService/Masthead/MastheadSignaturePolicy.h"
#include "Relay/GatherService/Masthead/ReadMastheadFile.h"
#include "Relay/Downloads/Settings/DownloadSettings.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/ReportUpload/Store/ReportSettings.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Mailbox/RelayMailboxDatabase.h"
#include "Relay/Notification/IncomingNotificationQueue.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/RelayHTTPServer.h"
#include "Relay/RelayRunObserver.h"
#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/FastQuery/QueryStore.h"
#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Relay/ReportUpload/Forwarding/ReportForwarding.h"
#include "Relay/StartRelayHTTPServer.h"
#include "tests/fakes/Relay/TestKeyStorage.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "tests/fakes/Relay/EchoEndpoint.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/Logging/LogFileStatusUpdater.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/PKI/TLSTestSupport.h"
#include "Shared/Portable/Vantreel/Platform/LoopbackPeerUID.h"
#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/WaitFunctions.h"
#include "tests/fakes/ASCIICharacterSetNames.h"
#include "tests/fakes/Downloads/IdleDownloadCollaborators.h"
#include "tests/fakes/Interfaces/FakeActionSiteMasthead.h"
#include "tests/fakes/Interfaces/FakeParentSiteVersions.h"
#include "tests/fakes/Interfaces/FakeRelayComponents.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/PKI/TestCRLBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/RecordingLogWriter.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr std::uint64_t kOwnComputerID = 42;

// The server that the start built, seen from the test's thread through the start's test hook.
struct ServedPort {
  std::atomic<std::uint16_t> port{0};
  std::atomic<RelayHTTPServer*> server{nullptr};
  Event listening;
  std::mutex lock;
  // Every path of every plug-in of the server's registry, lower-cased as routes are, once per
  // registration.
  std::vector<std::string> paths;
};
ServedPort& Served() {
  static ServedPort* const served = new ServedPort;
  return *served;
}
void NoteServer(HTTPServer& server) {
  Served().server = dynamic_cast<RelayHTTPServer*>(&server);
  {
    const std::lock_guard<std::mutex> hold(Served().lock);
    Served().paths.clear();
    for (const std::unique_ptr<ServerPlugIn>& plugIn : server.RegistryForTest().PlugIns()) {
      for (const CopiedUString<UTF8>& path : plugIn->Paths()) {
        std::string key = path.Text().StdString();
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        Served().paths.push_back(key);
      }
    }
  }
  Served().port = server.PortForTest();
  Served().listening.Set();
}

// The certificate the server shows without the relay's credentials, as the generated one is named
// (an EC key: a generated RSA key would take seconds per start).
const SharedCertificateAndKey& TarvokServer() {
  static const SharedCertificateAndKey made =
      TestCertificateBuilder().Subject({{NID_commonName, "Tarvok Server"}}).Serial(50).Build();
  return made;
}

std::string CommonName(X509* certificate) {
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

// The common names of the chain a TLS client on 127.0.0.2 receives from the port, the server's own
// certificate first; empty when no handshake completes.
std::vector<std::string> ServedChain(std::uint16_t port) {
  const HandleHolder socket = ConnectTo("127.0.0.1", port, "127.0.0.2");
  const AutoSSL_CTX context = ClientContext(TLS1_2_VERSION, 0);
  const AutoSSL ssl(SSL_new(context.Get()));
  std::vector<std::string> names;
  if (socket.IsEmpty() || !ssl || SSL_set_fd(ssl.Get(), socket.Get()) != 1 ||
      SSL_connect(ssl.Get()) != 1) {
    return names;
  }
  // Without a session cache the peer's chain holds its certificate first.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.Get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      names.push_back(CommonName(sk_X509_value(chain, i)));
    }
  }
  SSL_shutdown(ssl.Get());
  return names;
}

// The components of a run in a scratch state root: a local client that exchanged keys (the test
// PKI's computer certificate, its CA and key), the relay's own computer registered at 127.0.0.1,
// and a server on a port of the system's choice. The start runs on a thread of its own until the
// test sets the stop event; the datagrams the client notifier would send are recorded.
struct StartRelayHTTPServerTest : ::testing::Test {
  StartRelayHTTPServerTest() {
    StartOpenSSLForTest();
    EXPECT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                         "BatchDelay", "0"));
    // The relay's own folder, where the key exchange keeps its password file.
    EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                         "StoragePath", scratch.Path("server")));
    keys.WriteCurrent(pki.Computer().certificate.Get(), pki.ClientCA().certificate.Get(),
                      pki.Computer().key.Get());
    // The action site's masthead, whose encryption certificate the report plug-in asks for.
    SeedDevelopmentMasthead();
    EXPECT_TRUE(WriteConfigurationNumber(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                         "ComputerId", static_cast<std::int32_t>(kOwnComputerID)));
    const FileLocation database = registerSettings.RegistrationDatabaseLocation();
    PrepareRegistrationDatabase(database);
    registrationList =
        std::make_unique<RelayRegistrationList>(database, kMicrosecondsPerDay, AmpleVolumeRoom());
    RegistrationRequest own;
    own.computerID = kOwnComputerID;
    registrationList->Register(own, IPAddress(UText<UTF8>("127.0.0.1")));
    notificationQueue = std::make_unique<OutgoingNotificationQueue>(
        *registrationList, registerSettings, parentRequester, masthead,
        [this](const ClientMessage& message, const IPAddress& address, std::uint32_t,
               std::uint32_t) {
          const std::lock_guard<std::mutex> hold(sentLock);
          sent.push_back(IPAddress::Format(address).Text().StdString() + " " +
                         std::to_string(message.command));
        });
    gatherOptions.emplace();
    siteMap = std::make_unique<URLToGatherIDMap>(gatherOptions->GetInboxFolder(), *gatherOptions);
    gatherState = std::make_unique<GatherState>(gatherOptions->GetInboxFolder(), *gatherOptions,
                                                *siteMap, *notificationQueue, parentVersions,
                                                mirrorLocks, revocations);
    InitializeDownloadStateDatabase(downloadSettings.GetDownloadsFolder(),
                                    downloadSettings.GetDownloadStateDatabasePath());
    downloadCache = std::make_unique<DownloadCache>(
        downloadSettings.GetDownloadCacheFolder(), downloadSettings.GetDownloadCacheDatabasePath(),
        downloadSettings.GetCacheLimitBytes(), downloadSettings.GetCacheEvictionMinimumAge());
    downloadManager = std::make_unique<ServiceDownloadManager>(
        downloadSettings, *downloadCache, *notificationQueue, stop, false, characterSets,
        idleDownloads.Collaborators());
    const FileLocation mailboxFolder = gatherOptions->GetWWWRootFolder().Child(FileName("mailbox"));
    mailboxDatabase = std::make_unique<RelayMailboxDatabase>(mailboxFolder, volumeRoom);
    mailboxState =
        std::make_unique<MailboxState>(mailboxFolder, *mailboxDatabase, *registrationList,
                                       *notificationQueue, parentRequester, volumeRoom, bodyLimit);
    reportForwarding.emplace(
        reportSettings, reportCertificate, parentRequester, results, bodyLimit,
        ForwarderBackOffOf(3 * kMicrosecondsPerSecond, 600 * kMicrosecondsPerSecond), volumeRoom,
        uploadTracking);
    configuration.PortNumber = 0;
    configuration.UseSSLFlag = true;
    configuration.ServerCredentials = TarvokServer();
    Served().port = 0;
    Served().server = nullptr;
    Served().listening.Reset();
  }
  ~StartRelayHTTPServerTest() override {
    stop.Set();
    if (server.joinable()) {
      server.join();
    }
  }

  RelayServerComponents Components() {
    return RelayServerComponents{
        .configuration = configuration,
        .stop = stop,
        .registrationList = *registrationList,
        .gatherOptions = *gatherOptions,
        .downloadSettings = downloadSettings,
        .reportSettings = reportSettings,
        .characterSets = characterSets,
        .incomingQueue = incomingQueue,
        .notificationQueue = *notificationQueue,
        .relayStatus = relayStatus,
        .jsonBodies = jsonBodies,
        .siteMap = *siteMap,
        .downloadCache = *downloadCache,
        .downloadManager = *downloadManager,
        .downloadHandOver = idleDownloads.handOver,
        .gatherState = *gatherState,
        .mailboxState = *mailboxState,
        .masthead = components,
        .revocations = revocations,
        .volumeRoom = volumeRoom,
        .certificates = components,
        .postFileOptions = postFileOptions,
        .uploadTracking = uploadTracking,
        .results = results,
        .reportForwarding = *reportForwarding,
        .diagnosticsSessions = diagnosticsSessions,
        .operators = components,
        .queries = queries,
        .logFile = logFile,
        .parentRequester = parentRequester,
        .observer = &serverNotes,
        .peerAccounts = &agentsAccount,
    };
  }
  // Starts the server on its thread and waits until it listens; the port, or 0 when the start
  // returned (or raised) first.
  std::uint16_t Start() {
    listeningBefore = ListeningSocketCount();
    server = std::thread([this] {
      try {
        StartRelayHTTPServer(Components());
      } catch (const std::exception& failure) {
        startFailure = failure.what();
      }
      returned.Set();
    });
    const int waits[] = {Served().listening.Descriptor(), returned.Descriptor()};
    WaitForObjectsChecked(std::span<const int>(waits), 60'000);
    return Served().port;
  }
  // Stops the server and waits for the start to return.
  void Stop() {
    stop.Set();
    server.join();
  }
  // The client notifier's datagrams for what was queued so far.
  std::vector<std::string> SentNotifications() {
    Event idle;
    notificationQueue->ClientQueue().Run(idle);
    const std::lock_guard<std::mutex> hold(sentLock);
    return sent;
  }

  const TestPKI& pki = TestPKI::Instance();
  // As the service does: libssl writes to peers that may be gone.
  const IgnoredSIGPIPE ignored;
  ScratchDirectory scratch;
  TestKeyStorage keys{scratch};
  const StartedSocketSystem sockets;
  // Notes each server the start builds (NoteServer).
  struct ServerNotes : RelayRunObserver {
    void SchedulerStarted(RelayRegistrationList&, GatherState&, RevocationStore&) override {}
    void ServerBuilt(HTTPServer& server) override { NoteServer(server); }
  } serverNotes;
  // The test's own clients play the relay's own agent and its loopback parent: their account
  // decides, although their sockets are this process's.
  FakePeerAccounts agentsAccount{&LoopbackPeerUID};
  LogManagerRecording log{kCriticalChannel};
  Event stop;
  Event returned;
  std::string startFailure;
  // The listening sockets of this process when the last start began: the start leaves as many
  // once it returned, with no port number to ask that another suite may have taken since.
  int listeningBefore = 0;
  // Read lazily, after the constructor's settings.
  ClientRegisterSettings registerSettings;
  FakeActionSiteMasthead masthead;
  FakeParentSiteVersions parentVersions;
  const CharacterSetNames characterSets = ASCIICharacterSetNames();
  IdleDownloadCollaborators idleDownloads;
  std::unique_ptr<RelayRegistrationList> registrationList;
  FixedRequesterPolicy requesterPolicy;
  RelayHTTPRequester parentRequester{requesterPolicy, requesterPolicy, stop};
  std::mutex sentLock;
  std::vector<std::string> sent;
  std::unique_ptr<OutgoingNotificationQueue> notificationQueue;
  // Made once the server storage path is set.
  std::optional<GatherOptionsManager> gatherOptions;
  DownloadSettings downloadSettings;
  ReportSettings reportSettings;
  std::unique_ptr<URLToGatherIDMap> siteMap;
  MirrorDirectoryLock mirrorLocks;
  // The run's revocation store: the server checks client certificates against it.
  RevocationStore revocations;
  std::unique_ptr<GatherState> gatherState;
  std::unique_ptr<DownloadCache> downloadCache;
  std::unique_ptr<ServiceDownloadManager> downloadManager;
  std::unique_ptr<RelayMailboxDatabase> mailboxDatabase;
  // The body size limit that sizes what goes up the tree (mailbox requests, report batches).
  const ConfiguredBodySizeLimit bodyLimit;
  std::unique_ptr<MailboxState> mailboxState;
  IncomingNotificationQueue incomingQueue;
  MutexGuarded<RelayStatusMap> relayStatus;
  JSONBodyBudget jsonBodies{JSONBodyBudget::kRelayCapacityBytes, JSONBodyBudget::kRelayWait};
  // The masthead, the certificate identity and the operator check the plug-ins are given.
  FakeRelayComponents components;
  VolumeRoom volumeRoom;
  PostFileOptionsManager postFileOptions;
  BufferDirectoryUsage uploadTracking;
  QueryResultQueue results{bodyLimit};
  // The masthead's certificate, as the run reads it, that the report forwarding encrypts for.
  ActionSiteReportCertificate reportCertificate{revocations};
  // Made once the server storage path is set; its forwarders end before the requester goes.
  std::optional<ReportForwarding> reportForwarding;
  DiagnosticsSessionStore diagnosticsSessions;
  QueryStore queries;
  LogFileStatusUpdater logFile{FileLocation(), 0, 10};
  HTTPServerConfiguration configuration{"VYDRelay"};
  std::thread server;
};

// With the three current files the relay serves TLS with the client certificate and its CA; the
// chain file lives in the state's "tmp", private, while the server runs, and goes with it. Once
// it listens, the relay's own client is told to register.
TEST_F(StartRelayHTTPServerTest, TheClientCredentialsAreServedWhileTheServerRuns) {
  const std::uint16_t port = Start();
  ASSERT_NE(port, 0) << startFailure;
  EXPECT_TRUE(configuration.AllowSSLMixedMode);
  EXPECT_THAT(ServedChain(port), ElementsAre("Relay Test Computer", "Relay Test Client CA"));
  const std::vector<std::string> files = TemporaryFiles(scratch);
  ASSERT_THAT(files, SizeIs(1));
  EXPECT_EQ(std::filesystem::status(files[0]).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(ReadFile(files[0]), CertificatePEM(pki.Computer().certificate.Get()) +
                                    CertificatePEM(pki.ClientCA().certificate.Get()));
  EXPECT_THAT(SentNotifications(), ElementsAre("127.0.0.1 7"));
  Stop();
  EXPECT_THAT(TemporaryFiles(scratch), IsEmpty());
  EXPECT_EQ(ListeningSocketCount(), listeningBefore);
  // Nothing to report but where it listened.
  EXPECT_THAT(log.Messages(), ElementsAre(AllOf(StartsWith("Listening on "),
                                                EndsWith(":" + std::to_string(port) +
                                                         " (HTTP and HTTPS)"))));
}

// The masthead asks for the legacy certificate, and both legacy files exist: that pair is served.
TEST_F(StartRelayHTTPServerTest, TheLegacyPairIsServedWhenTheMastheadAsksAndItExists) {
  const CertificateAndKey legacy = LegacyComputerForTest();
  keys.WriteCertificate(TestKeyStorage::kLegacyCertificate, legacy.certificate.Get());
  keys.WriteCertificate(TestKeyStorage::kLegacyCACertificate, pki.Root().certificate.Get());
  components.useCurrentClientCertificate = false;
  const std::uint16_t port = Start();
  ASSERT_NE(port, 0) << startFailure;
  EXPECT_THAT(ServedChain(port), ElementsAre("Relay Test Legacy Computer", "Relay Test Root"));
}

// Missing or unreadable credentials are reported, and a plain relay serves on with the server's
// own certificate.
TEST_F(StartRelayHTTPServerTest, APlainRelayServesOnWithoutItsCredentials) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string line;
  };
  const Case cases[] = {
      {"certificate missing, and the others",
       [&] {
         keys.Remove(TestKeyStorage::kCertificate);
         keys.Remove(TestKeyStorage::kCACertificate);
         keys.Remove(TestKeyStorage::kKey);
       },
       "No client certificate exists at " + keys.Path(TestKeyStorage::kCertificate)},
      {"CA certificate missing", [&] { keys.Remove(TestKeyStorage::kCACertificate); },
       "No client CA certificate exists at " + keys.Path(TestKeyStorage::kCACertificate)},
      {"certificate of garbage",
       [&] { keys.Write(TestKeyStorage::kCertificate, "-----BEGIN CERTIFICATE-----\nAAAA\n"); },
       "Error reading client certificate file: "},
      {"key under another machine key",
       [&] { WriteFile(scratch.Path("registry/machine.key"), std::string(32, 'k')); },
       "Error reading client private key file: "},
  };
  std::size_t reported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys.WriteCurrent(pki.Computer().certificate.Get(), pki.ClientCA().certificate.Get(),
                      pki.Computer().key.Get());
    c.spoil();
    stop.Reset();
    Served().listening.Reset();
    returned.Reset();
    const std::uint16_t port = Start();
    ASSERT_NE(port, 0) << startFailure;
    EXPECT_THAT(ServedChain(port), ElementsAre("Tarvok Server"));
    Stop();
    // The report, then where it listened.
    const std::vector<std::string> lines = log.Messages();
    ASSERT_THAT(lines, SizeIs(reported + 2));
    EXPECT_THAT(lines[reported], StartsWith(c.line));
    EXPECT_THAT(lines.back(), StartsWith("Listening on "));
    reported = lines.size();
    std::filesystem::remove(scratch.Path("registry/machine.key"));
  }
}

// Without credentials an authenticating relay cannot serve TLS to its clients: the start raises
// its refusal without opening a socket, the missing file on critical, the chain file gone and
// nobody told to register.
TEST_F(StartRelayHTTPServerTest, AnAuthenticatingRelayWithoutCredentialsRefusesToStart) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Comm", "Authenticating", "1"));
  keys.WriteKey(pki.Computer().key.Get());
  keys.Remove(TestKeyStorage::kKey);
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(ListeningSocketCount(), listeningBefore);
  server.join();
  EXPECT_TRUE(returned.Wait(0));
  EXPECT_FALSE(stop.Wait(0));
  EXPECT_THAT(startFailure,
              HasSubstr("Cannot start in authenticating mode: the client certificates either do "
                        "not exist or are not valid. The client must perform a successful key "
                        "exchange before authenticating mode can be used."));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"No client private key exists at " +
                                                      keys.Path(TestKeyStorage::kKey)}));
  EXPECT_THAT(TemporaryFiles(scratch), IsEmpty());
  EXPECT_THAT(SentNotifications(), IsEmpty());
}

// With its credentials an authenticating relay starts and serves; plain HTTP reaches no plug-in
// that needs a client, from another address or from 127.0.0.1.
TEST_F(StartRelayHTTPServerTest, AnAuthenticatingRelayWithCredentialsServesOnlyTLSClients) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Comm", "Authenticating", "1"));
  keys.WriteCurrent(pki.Computer().certificate.Get(), pki.ClientCA().certificate.Get(),
                    pki.Computer().key.Get());
  const std::uint16_t port = Start();
  ASSERT_NE(port, 0) << startFailure;
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(from);
    TestClient client(port, from);
    client.Send("GET /mailbox-request HTTP/1.1\r\nHost: relay\r\n\r\n");
    EXPECT_EQ(client.ReadAnswer().status, 403);
  }
  Stop();
  for (const std::string& line : log.Messages()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("Cannot start in authenticating mode")));
  }
}

// A TLS connection to the port with the client certificate (none when null), from the address or
// over a socket already connected. Ask sends one GET and answers its status; 0 when the server
// closed the connection without an answer, -1 when no handshake completed.
class TLSTestClient {
 public:
  TLSTestClient(std::uint16_t port, const CertificateAndKey* client, const char* from = "127.0.0.2")
      : TLSTestClient(ConnectTo("127.0.0.1", port, from), client) {}
  TLSTestClient(HandleHolder socket, const CertificateAndKey* client)
      : socket_(std::move(socket)), ssl_(SSL_new(context_.Get())) {
    const timeval bound{20, 0};
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (client != nullptr && (SSL_use_certificate(ssl_.Get(), client->certificate.Get()) != 1 ||
                              SSL_use_PrivateKey(ssl_.Get(), client->key.Get()) != 1)) {
      ADD_FAILURE() << "client credentials";
      return;
    }
    shaken_ = SSL_set_fd(ssl_.Get(), socket_.Get()) == 1 && SSL_connect(ssl_.Get()) == 1;
  }

  // A keep-alive request leaves the connection open for the next; the answer is read by its
  // "Content-Length", or to the end of the connection.
  int Ask(const std::string& path, bool keepAlive = false) {
    if (!shaken_) {
      ADD_FAILURE() << "handshake";
      return -1;
    }
    const std::string request = "GET /" + path + " HTTP/1.1\r\nHost: relay\r\n" +
                                (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    SSL_write(ssl_.Get(), request.data(), static_cast<int>(request.size()));
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore()) {
        return 0;
      }
    }
    ClientAnswer answer;
    answer.head = pending_.substr(0, headEnd);
    if (!answer.head.starts_with("HTTP/1.1 ")) {
      return 0;
    }
    const std::size_t length = std::strtoull(answer.Header("Content-Length").c_str(), nullptr, 10);
    pending_.erase(0, headEnd + 4);
    while (pending_.size() < length && ReadMore()) {
    }
    pending_.erase(0, std::min(length, pending_.size()));
    return std::atoi(answer.head.c_str() + 9);
  }

 private:
  bool ReadMore() {
    char buffer[4096];
    const int count = SSL_read(ssl_.Get(), buffer, sizeof buffer);
    if (count <= 0) {
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(count));
    return true;
  }

  HandleHolder socket_;
  const AutoSSL_CTX context_ = ClientContext(TLS1_2_VERSION, 0);
  const AutoSSL ssl_;
  bool shaken_ = false;
  std::string pending_;
};

// The status of one GET over TLS on a connection of its own.
int TLSStatus(std::uint16_t port, const CertificateAndKey* client, const std::string& path,
              const char* from = "127.0.0.2") {
  return TLSTestClient(port, client, from).Ask(path);
}

// Who reaches the plug-ins of an authenticating relay: a client certificate issued under the
// action-site masthead's signers, whatever its dates; a computer registered here where the plug-in
// asks for one; plain HTTP never, from 127.0.0.1 neither.
TEST_F(StartRelayHTTPServerTest, AnAuthenticatingRelayAdmitsCertificatesOfTheMasthead) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Comm", "Authenticating", "1"));
  const DevelopmentPKI masthead = DevelopmentPKI::LoadOrCreate(scratch.Path("development-pki"));
  const auto issue = [](const std::string& id, const CertificateAndKey* issuer,
                        bool expired = false, std::int64_t serial = 1) {
    TestCertificateBuilder builder;
    builder.Serial(serial);
    builder.Subject(id.empty() ? std::vector<TestNameEntry>{{NID_commonName, "Computer"}}
                               : std::vector<TestNameEntry>{{NID_commonName, "Computer"},
                                                            {kNameNID, "ComputerID:" + id}});
    if (issuer != nullptr) {
      builder.IssuedBy(*issuer);
    }
    if (expired) {
      builder.Expired();
    }
    return builder.Build();
  };
  const CertificateAndKey registered = issue("42", &masthead.registrar);
  const CertificateAndKey unregistered = issue("43", &masthead.registrar);
  const CertificateAndKey selfSigned = issue("42", nullptr);
  const CertificateAndKey otherCA = issue("42", &pki.ClientCA());
  const CertificateAndKey expired = issue("42", &masthead.registrar, true);
  const CertificateAndKey withoutID = issue("", &masthead.registrar);
  const CertificateAndKey letters = issue("abc", &masthead.registrar);
  const CertificateAndKey revoked = issue("42", &masthead.registrar, false, 99);
  // The action site's computers-revoked list names it: a CRL of the site's signer, carrying the
  // registrar's list.
  TestCRLBuilder registrarList(masthead.registrar);
  registrarList.Revoke(revoked.certificate.Get());
  const AutoX509_CRL computersRevoked =
      TestCRLBuilder(masthead.signer)
          .SupportingCertificates({masthead.signer.certificate.Get(),
                                   masthead.registrar.certificate.Get()})
          .IndirectRevocationList(registrarList)
          .Build();
  revocations.AddCRL(computersRevoked.Get(), nullptr);
  ASSERT_FALSE(revocations.IsEmpty());
  // The registration plug-in's head names the gather URL.
  components.gatherURL = "http://127.0.0.1/actionsite";
  const std::uint16_t port = Start();
  ASSERT_NE(port, 0) << startFailure;
  const std::string mailbox = "mailbox-request";
  const std::string registration = "cgi-bin/qzenterprise/ClientRegister.exe?RequestType=Version";
  struct Case {
    const char* what;
    const CertificateAndKey* client;
    std::string path;
    bool allowed;
    bool closed = false;
  };
  const Case cases[] = {
      {"registered computer", &registered, mailbox, true},
      {"unregistered computer", &unregistered, mailbox, false},
      {"unregistered computer, registration", &unregistered, registration, true},
      {"no certificate", nullptr, mailbox, false},
      {"self-signed", &selfSigned, mailbox, false},
      {"self-signed, relay status", &selfSigned, "relay-status", false},
      {"another CA", &otherCA, mailbox, false},
      {"expired under the masthead", &expired, mailbox, true},
      {"revoked", &revoked, mailbox, false},
      {"revoked, registration", &revoked, registration, false},
      {"no computer ID", &withoutID, mailbox, false, true},
      {"computer ID of letters", &letters, mailbox, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int status = TLSStatus(port, c.client, c.path);
    if (c.closed) {
      EXPECT_EQ(status, 0);
    } else if (c.allowed) {
      // "mailbox-request" refuses a GET itself.
      EXPECT_EQ(status, c.path == mailbox ? 405 : 200);
    } else {
      EXPECT_EQ(status, 403);
    }
  }
  Stop();
}

// An authenticating relay trusts the signer chain of the action-site masthead: its root, registrar
// and signer, none twice, no empty entry. A masthead that cannot be read then builds no server:
// the start raises the reader's failure and the port it had opened is closed again.
TEST_F(StartRelayHTTPServerTest, AnAuthenticatingRelayTrustsTheMastheadsSigners) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Comm", "Authenticating", "1"));
  ASSERT_NE(Start(), 0) << startFailure;
  RelayHTTPServer* const relay = Served().server;
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(relay->TrustedCountForTest(), 3u);
  Stop();

  const std::string file = ActionSiteMastheadPath().Text().StdString();
  WriteFile(file, "MIME-Version: 1.0\r\n\r\nnot a signed message\r\n");
  std::string readerText;
  try {
    MastheadRecord record;
    ReadMastheadFile(record, ActionSiteMastheadPath(), kActionSiteMastheadKinds, revocations);
  } catch (const std::exception& failure) {
    readerText = failure.what();
  }
  ASSERT_NE(readerText, "");
  stop.Reset();
  Served().port = 0;
  Served().server = nullptr;
  Served().listening.Reset();
  returned.Reset();
  EXPECT_EQ(Start(), 0);
  server.join();
  EXPECT_EQ(startFailure, readerText);
  EXPECT_EQ(Served().server.load(), nullptr);
  EXPECT_EQ(ListeningSocketCount(), listeningBefore);
}

// The certificate and the peer's account are judged once per connection: three keep-alive requests
// from the relay's own agent verify one certificate and ask the kernel for one owner.
TEST_F(StartRelayHTTPServerTest, AnAuthenticatingRelayJudgesAConnectionOnce) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Comm", "Authenticating", "1"));
  std::atomic<int> lookups{0};
  agentsAccount.SetAnswer([&lookups](int socket) {
    ++lookups;
    return LoopbackPeerUID(socket);
  });
  const std::uint16_t port = Start();
  ASSERT_NE(port, 0) << startFailure;
  RelayHTTPServer* const relay = Served().server;
  ASSERT_NE(relay, nullptr);
  TLSTestClient client(port, &pki.Computer(), "127.0.0.1");
  for (int request = 0; request < 3; ++request) {
    SCOPED_TRACE(request);
    // "mailbox-request" refuses a GET itself.
    EXPECT_EQ(client.Ask("mailbox-request", request < 2), 405);
  }
  EXPECT_EQ(relay->VerificationCountForTest(), 1u);
  EXPECT_EQ(lookups.load(), 1);
  Stop();
}

// On an authenticating relay 127.0.0.1 is the relay's own agent only for a local client account:
// the test's own account (root, or the relay's own), or one the settings list. Any other local
// program is judged as a remote client. The peers' accounts are real, so the rows of another
// account need root.
TEST_F(StartRelayHTTPServerTest, AnAuthenticatingRelayTrustsOnlyItsOwnAgentOnLoopback) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Comm", "Authenticating", "1"));
  const std::uint16_t port = Start();
  ASSERT_NE(port, 0) << startFailure;
  // "mailbox-request" refuses a GET itself: 405 is the plug-in's answer.
  EXPECT_EQ(TLSStatus(port, nullptr, "mailbox-request", "127.0.0.1"), 405);
  const passwd* const nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) {
    GTEST_SKIP() << "the rows of another local account need root and an account \"nobody\"";
  }
  const uid_t uid = nobody->pw_uid;
  EXPECT_EQ(TLSTestClient(ConnectAsAccount(port, uid), nullptr).Ask("mailbox-request"), 403);
  // A plug-in that needs no client still answers it.
  const int keyExchange = TLSTestClient(ConnectAsAccount(port, uid), nullptr).Ask("key-exchange");
  EXPECT_GT(keyExchange, 0);
  EXPECT_NE(keyExchange, 403);
  // Listed as a local client account, it is the relay's own agent.
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Comm", "LocalClientAccounts",
                                       "daemon; nobody"));
  EXPECT_EQ(TLSTestClient(ConnectAsAccount(port, uid), nullptr).Ask("mailbox-request"), 405);
  Stop();
}

// With the EDR relay enabled a CONNECT to a listed endpoint leaves the server for a tunnel; one
// to an endpoint not listed gets the server's own answer and the endpoint sees no connection.
TEST_F(StartRelayHTTPServerTest, TheEDRRelayTakesListedConnects) {
  EchoEndpoint listed;
  EchoEndpoint unlisted;
  const std::string target = "127.0.0.3:" + std::to_string(listed.Port());
  configuration.EDR.IsEnabled = true;
  configuration.EDR.ConnectList = CopiedUString<UTF8>(target);
  configuration.EDR.UsageDBPath = FileLocation(scratch.Path("Usage.db"));
  configuration.EDR.AllowedClientSubnets = "127.0.0.0/24";
  const std::uint16_t port = Start();
  ASSERT_NE(port, 0) << startFailure;
  {
    TestClient client(port, "127.0.0.2");
    client.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string answer;
    char buffer[64];
    while (answer.size() < 19) {
      const ssize_t count = ::recv(client.Socket(), buffer, sizeof buffer, 0);
      ASSERT_GT(count, 0);
      answer.append(buffer, static_cast<std::size_t>(count));
    }
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\n");
    client.Send("ping");
    EXPECT_TRUE(listed.WaitFor(0, 4));
  }
  const std::string other = "127.0.0.3:" + std::to_string(unlisted.Port());
  TestClient client(port, "127.0.0.2");
  client.Send("CONNECT " + other + " HTTP/1.1\r\nHost: " + other + "\r\n\r\n");
  EXPECT_EQ(client.ReadAnswer().status, 404);
  EXPECT_EQ(unlisted.Connections(), 0);
  Stop();
}

// libssl refuses a client certificate signed with SHA-1: the start raises, which ends the run, and
// the port it had opened is closed again.
TEST_F(StartRelayHTTPServerTest, ACertificateSignedWithSHA1EndsTheStart) {
  const CertificateAndKey weak = SHA1ComputerForTest();
  keys.WriteCertificate(TestKeyStorage::kCertificate, weak.certificate.Get());
  EXPECT_EQ(Start(), 0);
  server.join();
  EXPECT_THAT(startFailure, HasSubstr("ca md too weak"));
  EXPECT_EQ(ListeningSocketCount(), listeningBefore);
  EXPECT_THAT(TemporaryFiles(scratch), IsEmpty());
  EXPECT_THAT(SentNotifications(), IsEmpty());
}

// The news and forwarding plug-ins answer on the relay's port: "notify" takes the parent's news
// (a parent on this machine, reached by the test's own account) into the incoming queue, plain or
// deflated, and refuses any other sender; "relay-status" refuses a sender that is no child relay;
// "key-exchange" and "update-client-certificate" check
// their requests (no parent is configured for them).
TEST_F(StartRelayHTTPServerTest, TheNewsAndForwardingPlugInsServeTheirPaths) {
  const std::uint16_t port = Start();
  ASSERT_NE(port, 0) << startFailure;
  const auto post = [&](const char* from, const std::string& path, const std::string& body,
                        const std::string& headers = "") {
    TestClient client(port, from);
    client.Send("POST /" + path + " HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
    return client.ReadAnswer();
  };
  const auto setParent = [](const char* url) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                         "ParentRelayURL", url));
  };
  setParent("http://127.0.0.1:52311/cgi-bin/qzenterprise/clientregister.exe");
  EXPECT_EQ(post("127.0.0.1", "notify", "{\"indexedDownloads\":[5]}").status, 200);
  const std::string json = "{\"indexedDownloads\":[6]}";
  const std::string deflated = FilterBuffer(json.data(), json.data() + json.size());
  EXPECT_EQ(post("127.0.0.1", "notify", deflated, "Content-Encoding: DeFlate\r\n").status, 200);
  EXPECT_EQ(post("127.0.0.3", "notify", "{\"indexedDownloads\":[7]}").status, 403);
  const std::unique_ptr<RelayNotification> news = incomingQueue.TakePending();
  ASSERT_NE(news, nullptr);
  EXPECT_EQ(news->indexedDownloads, (std::set<std::uint32_t>{5, 6}));
  setParent("");
  // "relay-status" takes documents from child relays only.
  EXPECT_EQ(post("127.0.0.3", "relay-status", "[]").status, 403);

  const ClientAnswer exchange = post("127.0.0.2", "key-exchange", "k");
  EXPECT_EQ(exchange.status, 503);
  EXPECT_EQ(exchange.body, kNoParentRelayText.StdString());
  TestClient renewal(port, "127.0.0.2");
  renewal.Send("GET /update-client-certificate HTTP/1.1\r\nHost: relay\r\n\r\n");
  EXPECT_EQ(renewal.ReadAnswer().body, "\r\nError: no computer ID specified\r\n");

  // The diagnostics page answers under its paths (not enabled by default).
  for (const char* path : {"rd", "cgi-bin/qzenterprise/RelayDiagnostics.exe", "cleanQC"}) {
    SCOPED_TRACE(path);
    const ClientAnswer diagnostics = post("127.0.0.1", path, "");
    EXPECT_EQ(diagnostics.status, 200);
    EXPECT_THAT(diagnostics.body, testing::HasSubstr("RelayDiagnostics is not enabled."));
  }
  Stop();
}

// The server routes exactly the paths of the relay's plug-ins, each by one plug-in: a path
// registered twice (the later plug-in silently taking it) or one missing shows here.
TEST_F(StartRelayHTTPServerTest, TheRegistryHoldsEachPlugInPathOnce) {
  ASSERT_NE(Start(), 0) << startFailure;
  std::vector<std::string> paths;
  {
    const std::lock_guard<std::mutex> hold(Served().lock);
    paths = Served().paths;
  }
  Stop();
  EXPECT_THAT(paths, testing::UnorderedElementsAre(
                         // The start's own.
                         "cgi-bin/qzenterprise/vydgathermirrornew.exe", "vydgathermirrornew",
                         "qzmirror/downloads", "key-exchange", "manual-key-exchange",
                         "update-client-certificate", "postfile",
                         "cgi-bin/qzenterprise/postfile.exe", "retrieve-query-content",
                         // RegisterRelayPlugIns'.
                         "clientregister", "cgi-bin/qzenterprise/clientregister.exe",
                         "vydgathermirror", "cgi-bin/qzenterprise/vydgathermirror.exe",
                         "postresults", "cgi-bin/qzenterprise/postresults.exe", "downloadrequest",
                         "cgi-bin/downloadrequest", "vydmirrorrequest",
                         "cgi-bin/qzenterprise/vydmirrorrequest.exe", "masthead",
                         "masthead/masthead.apmm", "mailbox-request", "notify", "relay-status",
                         "cgi-bin/qzenterprise/relaydiagnostics.exe", "rd", "cleanqc", "qzsites"));
}

// The registration plug-in answers on the relay's port, as a new user's first look at a relay.
TEST_F(StartRelayHTTPServerTest, TheRegistrationPlugInAnswersOnTheRelaysPort) {
  components.gatherURL = "http://root.test/sites/actionsite";
  const std::uint16_t port = Start();
  ASSERT_NE(port, 0) << startFailure;
  TestClient client(port, "127.0.0.2");
  client.Send(
      "GET /cgi-bin/qzenterprise/ClientRegister.exe?RequestType=Version HTTP/1.1\r\n"
      "Host: relay\r\n\r\n");
  const ClientAnswer answer = client.ReadAnswer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "\r\nClientRegister\r\nVersion 9.7.3.12\r\n");
  EXPECT_EQ(answer.Header("x-plomet-site-gather-url"), "http://root.test/sites/actionsite");
  Stop();
}

}  // namespace
