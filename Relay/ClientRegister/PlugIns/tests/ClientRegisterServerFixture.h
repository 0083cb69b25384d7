#pragma once
#include <optional>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/PlugIns/ClientRegisterPlugIn.h"
#include "Relay/ClientRegister/PlugIns/tests/ScriptedParentSettingWriter.h"
#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/Notification/IncomingNotificationQueue.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/PKI/TLSTestSupport.h"
#include "Shared/Portable/Vantreel/Platform/LoopbackPeerUID.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/Interfaces/FakeActionSiteMasthead.h"
#include "tests/fakes/Interfaces/FakeRelayComponents.h"
#include "tests/fakes/Relay/AmpleVolumeRoom.h"
#include "tests/fakes/Relay/FakePeerAccounts.h"
#include "tests/fakes/ScratchDirectory.h"

// The registration plug-in behind the relay's real HTTP server on 127.0.0.1, forwarding to a fake
// parent on 127.0.0.1: the relay's own ComputerID is 42, its "UDPMessagePort" 41000, its
// "ParentRelayURL" the fake's registration path, the masthead's gather URL kGatherURL. Clients
// connect from their own loopback addresses (TestClient). The fake components answer from what a
// test sets in them before Start. Every client of the test runs under the test's account, so the
// fixture makes the peers on 127.0.0.1 alone that account's (the agent):
// the others count as the account "nobody" (65534), as any other local program would.
// The requester towards the fake parent, which takes its TLS certificate on trust.
class TrustingRequester : public HTTPRequester {
 public:
  void Transport(UText<UTF8> method, CopiedUString<UTF8> url, BoundedAnswer& receiver,
                 std::uint64_t bodyLength, const HTTPHeaderMap& headers, Interruptor* interruptor,
                 bool downstream, bool tlsPolicy, const HTTPRequestOptions& options) override {
    HTTPRequestOptions trusting = options;
    trusting.verifyPeer = false;
    trusting.verifyHost = false;
    HTTPRequester::Transport(method, std::move(url), receiver, bodyLength, headers, interruptor,
                             downstream, tlsPolicy, trusting);
  }
};

struct ClientRegisterServerFixture : ::testing::Test {
  static constexpr const char* kGatherURL = "http://root.test:52311/sites/actionsite";
  static constexpr const char* kPath = "/cgi-bin/qzenterprise/ClientRegister.exe";

  ClientRegisterServerFixture() {
    SetNumber(kMachineSettings, "DididaririRaderi", "GlobalOptions", "ComputerId", 42);
    SetText("Dazovevari Ruruvo", "ClientRegister", "UDPMessagePort", "41000");
    SetText("Dazovevari Ruruvo", "ClientRegister", "ParentRelayURL",
            parent.URL("/cgi-bin/qzenterprise/clientregister.exe"));
    PrepareRegistrationDatabase(DatabaseLocation());
    components.gatherURL = kGatherURL;
  }
  ~ClientRegisterServerFixture() override {
    server.reset();
    outgoing.reset();
  }

  static void SetText(const char* application, const char* module, const char* variable,
                      const std::string& value) {
    ASSERT_TRUE(
        WriteConfigurationString(kClientSettings, application, module, variable, value.c_str()));
  }
  static void SetNumber(SettingStoreKind kind, const char* application, const char* module,
                        const char* variable, std::int32_t value) {
    ASSERT_TRUE(WriteConfigurationNumber(kind, application, module, variable, value));
  }
  FileLocation DatabaseLocation() const { return scratch.Location("registrationlist.db"); }

  // Makes the list (loading the database as it stands), the queues, the plug-in and the server.
  void Start(bool authenticating = false) {
    list = std::make_unique<RelayRegistrationList>(DatabaseLocation(), kMicrosecondsPerDay, *room);
    outgoing =
        std::make_unique<OutgoingNotificationQueue>(*list, settings, *parentRequester, components);
    registry.Register(std::make_unique<ClientRegisterPlugIn>(
        *list, incoming, *outgoing,
        ClientRegisterComponents{components, components, components, &components, &components,
                                 uploads, &parentSettings, &peerAccounts},
        *parentRequester, authenticating));
    server = std::make_unique<RunningServer>(configuration, registry);
  }

  // A computer registered directly below the relay from `address`.
  void Register(std::uint64_t computerID, const char* address, bool isRelay = false,
                std::uint64_t parentID = 42) {
    RegistrationRequest request;
    request.computerID = computerID;
    request.parentID = parentID;
    request.isRelay = isRelay;
    list->Register(request, IPAddress(UText<UTF8>(address)));
  }

  // One GET of the plug-in's path with the query and extra header lines ("Name: value\r\n" each),
  // from the address, on a new connection.
  ClientAnswer Get(const std::string& query, const char* from = "127.0.0.2",
                   const std::string& headers = "") {
    return Send("GET", query, from, headers);
  }
  ClientAnswer Send(const std::string& method, const std::string& query, const char* from,
                    const std::string& headers = "") {
    TestClient client(server->Port(), from);
    client.Send(method + " " + kPath + (query.empty() ? "" : "?" + query) +
                " HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\n" + headers + "\r\n");
    return client.ReadAnswer();
  }
  // Sends the request and answers whether the server answered it as a failure (400 or 500, saying
  // "Connection: close") and closed the connection.
  bool IsAnsweredAsAFailure(const std::string& query, const char* from = "127.0.0.2",
                            const std::string& headers = "") {
    const std::optional<ClientAnswer> answer = FailureAnswer(query, from, headers);
    return answer.has_value() && (answer->status == 400 || answer->status == 500);
  }
  // Sends the request and gives the answer when the server said "Connection: close" and closed
  // the connection after it, as it ends a failed request; nothing when it did not.
  std::optional<ClientAnswer> FailureAnswer(const std::string& query,
                                            const char* from = "127.0.0.2",
                                            const std::string& headers = "") {
    TestClient client(server->Port(), from);
    client.Send("GET " + std::string(kPath) + "?" + query +
                " HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\n" + headers + "\r\n");
    ClientAnswer answer = client.ReadAnswer();
    if (answer.Header("Connection") != "close" || !client.IsClosedByServer()) {
      return std::nullopt;
    }
    return answer;
  }

  // The parent's answer of a registration: status, fields and body.
  static FakeReply ParentAnswer(int status, const std::vector<std::string>& fields,
                                const std::string& body) {
    return FakeReply::Answer(status, "Whatever", body, fields);
  }

  // Every value of the header (any case) in the answer's head, in order.
  static std::vector<std::string> HeaderValues(const ClientAnswer& answer, std::string_view name) {
    std::vector<std::string> values;
    std::size_t line = answer.head.find("\r\n");
    while (line != std::string::npos) {
      const std::size_t start = line + 2;
      const std::size_t end = answer.head.find("\r\n", start);
      const std::string field =
          answer.head.substr(start, end == std::string::npos ? end : end - start);
      const std::size_t colon = field.find(':');
      if (colon == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0) {
        const std::size_t value = field.find_first_not_of(' ', colon + 1);
        values.push_back(value == std::string::npos ? std::string() : field.substr(value));
      }
      line = end;
    }
    return values;
  }
  static bool HasHeader(const ClientAnswer& answer, std::string_view name) {
    return !HeaderValues(answer, name).empty();
  }

  // The peer's owner as the relay sees it: the real one on 127.0.0.1, "nobody" elsewhere.
  static std::optional<std::uint32_t> PeerAccount(int socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      return std::nullopt;
    }
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    const bool fromAgentAddress =
        peer.ss_family == AF_INET
            ? reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr == loopback
            : std::memcmp(reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr.s6_addr + 12,
                          &loopback, 4) == 0;
    return fromAgentAddress ? LoopbackPeerUID(socket) : std::optional<std::uint32_t>(65534);
  }

  ScratchDirectory scratch;
  // The plug-in's peer accounts: PeerAccount unless a test answers otherwise.
  FakePeerAccounts peerAccounts{&PeerAccount};
  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  FakeParentServer parent;
  HTTPServerConfiguration configuration{"VYDRelay"};
  ClientRegisterSettings settings;
  TrustingRequester requester;
  // The requester the plug-in and its queues are given: `requester` unless set before Start.
  HTTPRequester* parentRequester = &requester;
  IncomingNotificationQueue incoming;
  // The masthead (gatherURL, serialNumber, minimumRelayLevel), the sites, the mailboxes, the
  // certificate identity and the operator check the plug-in asks; set before Start.
  FakeRelayComponents components;
  // The upload manager of the parent switch, none unless set before Start.
  UploadParentSwitch* uploads = nullptr;
  // The parent switch's writer: the client settings, unless a test fails a write.
  ScriptedParentSettingWriter parentSettings;
  // The volume's room the list's commits and new registrations take: ample unless set before
  // Start.
  VolumeRoom* room = &AmpleVolumeRoom();
  std::unique_ptr<RelayRegistrationList> list;
  std::unique_ptr<OutgoingNotificationQueue> outgoing;
  PlugInRegistry registry;
  std::unique_ptr<RunningServer> server;
};
