#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "Relay/ClientRegister/PlugIns/RelayClientCertUpdatePlugIn.h"
#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/Interfaces/FakeRelayComponents.h"
#include "tests/fakes/Relay/AmpleVolumeRoom.h"
#include "tests/fakes/SocketTestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Renewals from loopback clients run through the plug-in towards a fake parent. The relay (own
// ComputerID 42) has the client 500 at 127.0.0.2, the child relay 200 at 127.0.0.4 with the
// client 202 below it, and the proxy device 30.
struct ClientCertUpdatePlugInTest : ::testing::Test, LoopbackRequestFixture {
  ClientCertUpdatePlugInTest() {
    EXPECT_TRUE(WriteConfigurationNumber(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                         "ComputerId", 42));
    EXPECT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                         "ParentRelayURL",
                                         parent.URL("/cgi-bin/qzenterprise/clientregister.exe")));
    parent.SetDefaultReply(FakeReply::Answer(200, "OK", "c"));
    PrepareRegistrationDatabase(scratch.Location("registrationlist.db"));
    list = std::make_unique<RelayRegistrationList>(scratch.Location("registrationlist.db"),
                                                   kMicrosecondsPerDay, AmpleVolumeRoom());
    Register(500, "127.0.0.2", 0, false, false);
    Register(200, "127.0.0.4", 0, true, false);
    Register(202, "10.0.0.202", 200, false, false);
    Register(30, "10.0.0.30", 0, false, true);
    components.certificateComputerID = [this](AcceptedSocket&) { return certificateID; };
  }

  void Register(std::uint64_t computerID, const char* address, std::uint64_t parentID,
                bool isRelay, bool requiresProxy) {
    RegistrationRequest request;
    request.computerID = computerID;
    request.parentID = parentID;
    request.isRelay = isRelay;
    request.requiresProxy = requiresProxy;
    if (isRelay) {
      request.relayVersion = Version(UText<UTF8>("9.7"));
    }
    list->Register(request, IPAddress(UText<UTF8>(address)));
  }

  std::unique_ptr<RelayClientCertUpdatePlugIn> PlugIn(bool authenticating) {
    return std::make_unique<RelayClientCertUpdatePlugIn>(
        ComputerPeerCheck{*list, authenticating, &components,
                          [this](const AcceptedSocket&) { return isAgent; }},
        requester);
  }

  ClientAnswer Send(ClientCertUpdatePlugIn& plugIn, const std::string& method,
                    const std::string& target, const char* from, bool verified = false) {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client, method + " " + target + " HTTP/1.1\r\nHost: relay\r\n\r\n", from);
    if (verified) {
      request->Connection().SetClientCertificateState(AcceptedSocket::kCertificateVerified);
    }
    plugIn.RunRequest(request, stopped, configuration);
    return client.ReadAnswer();
  }

  FakeParentServer parent;
  HTTPRequester requester;
  std::unique_ptr<RelayRegistrationList> list;
  FakeRelayComponents components;
  std::optional<std::uint64_t> certificateID;
  bool isAgent = false;
};

// Only a peer of the computer may renew its certificate: the computer at its registered address,
// the child relay it lies below, the proxy agent for a proxy device, the relay's own agent for the
// relay's own ComputerID; a request without "computer-id" is refused first, whatever its method.
TEST_F(ClientCertUpdatePlugInTest, OnlyAPeerOfTheComputerIsForwarded) {
  const std::unique_ptr<RelayClientCertUpdatePlugIn> plugIn = PlugIn(false);
  struct Case {
    const char* method;
    const char* target;
    const char* from;
    bool agent;
    int status;
    const char* body;
  } const cases[] = {
      {"GET", "/update-client-certificate", "127.0.0.2", false, 400,
       "\r\nError: no computer ID specified\r\n"},
      {"POST", "/update-client-certificate?x=1", "127.0.0.2", false, 400,
       "\r\nError: no computer ID specified\r\n"},
      {"POST", "/update-client-certificate?computer-id=500", "127.0.0.2", false, 405,
       "Only GETs are allowed"},
      {"GET", "/update-client-certificate?computer-id=500", "127.0.0.2", false, 200, "c"},
      {"GET", "/update-client-certificate?computer-id=500", "127.0.0.3", false, 403,
       "Invalid existing certificate for update-client-certificate"},
      {"GET", "/update-client-certificate?computer-id=202", "127.0.0.4", false, 200, "c"},
      {"GET", "/update-client-certificate?computer-id=202", "127.0.0.2", false, 403, nullptr},
      {"GET", "/update-client-certificate?computer-id=30", "127.0.0.1", false, 200, "c"},
      {"GET", "/update-client-certificate?computer-id=30", "127.0.0.2", false, 403, nullptr},
      {"GET", "/update-client-certificate?computer-id=42", "127.0.0.1", true, 200, "c"},
      {"GET", "/update-client-certificate?computer-id=42", "127.0.0.1", false, 403, nullptr},
      {"GET", "/update-client-certificate?computer-id=999", "127.0.0.2", false, 403, nullptr},
      {"GET", "/update-client-certificate?computer-id=5%300", "127.0.0.2", false, 200, "c"},
      {"GET", "/update-client-certificate?computer-id=500x", "127.0.0.2", false, 403, nullptr},
  };
  std::size_t forwarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " from " + c.from);
    isAgent = c.agent;
    const ClientAnswer answer = Send(*plugIn, c.method, c.target, c.from);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("x-tarvok-itclient-status"), c.status == 200 ? "1" : "0");
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=UTF-8");
    if (c.body != nullptr) {
      EXPECT_EQ(answer.body, c.body);
    }
    forwarded += c.status == 200 ? 1 : 0;
    ASSERT_EQ(parent.Requests().size(), forwarded);
  }
  EXPECT_EQ(parent.Requests()[0].RequestLine(),
            "GET /update-client-certificate?computer-id=500 HTTP/1.1");
  EXPECT_EQ(parent.Requests()[1].RequestLine(),
            "GET /update-client-certificate?computer-id=202 HTTP/1.1");
}

// Authenticating, an unverified certificate is refused even from the computer's address, and a
// verified one that names the computer is a peer from anywhere.
TEST_F(ClientCertUpdatePlugInTest, AnAuthenticatingRelayNeedsAVerifiedCertificate) {
  const std::unique_ptr<RelayClientCertUpdatePlugIn> plugIn = PlugIn(true);
  const char* target = "/update-client-certificate?computer-id=500";
  EXPECT_EQ(Send(*plugIn, "GET", target, "127.0.0.2").status, 403);
  EXPECT_EQ(Send(*plugIn, "GET", target, "127.0.0.3", true).status, 403);
  certificateID = 500;
  EXPECT_EQ(Send(*plugIn, "GET", target, "127.0.0.3", true).status, 200);
  certificateID = 200;
  EXPECT_EQ(Send(*plugIn, "GET", "/update-client-certificate?computer-id=202", "127.0.0.3", true)
                .status,
            200);
  EXPECT_EQ(parent.Requests().size(), 2u);
}

// The parent's failure status comes back as it came and any other status but 200 as 502, with a
// text naming it in place of the parent's body; no parent URL gives 503, an unreachable one 500; a
// malformed request gets nothing.
TEST_F(ClientCertUpdatePlugInTest, TheParentsAnswerOrFailureReachesTheClient) {
  const std::unique_ptr<RelayClientCertUpdatePlugIn> plugIn = PlugIn(false);
  const char* target = "/update-client-certificate?computer-id=500";
  const struct {
    int parentStatus;
    const char* body;
    int status;
    const char* answered;
  } cases[] = {
      {403, "revoked", 403, "revoked"},
      {204, "", 502,
       "The parent answered 204 to update-client-certificate, which is no answer to pass on"},
      {206, "part", 502,
       "The parent answered 206 to update-client-certificate, which is no answer to pass on"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parentStatus);
    parent.Enqueue(FakeReply::Answer(c.parentStatus, "Whatever", c.body));
    const ClientAnswer answer = Send(*plugIn, "GET", target, "127.0.0.2");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answered);
    EXPECT_EQ(answer.Header("x-tarvok-itclient-status"), "0");
  }
  // A repeated "computer-id" is the client's failure: 400, then the end.
  const ClientAnswer twice = Send(
      *plugIn, "GET", "/update-client-certificate?computer-id=500&computer-id=500", "127.0.0.2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(client.IsClosedByServer());
  EXPECT_EQ(parent.Requests().size(), 3u);
  // A port held and never listening: a connect is refused, and no other test's server takes the
  // port meanwhile, as it could the stopped parent's.
  const ReservedPort nothingListens;
  ASSERT_TRUE(WriteConfigurationString(
      kClientSettings, "Dazovevari Ruruvo", "ClientRegister", "ParentRelayURL",
      "http://127.0.0.1:" + std::to_string(nothingListens.Port()) +
          "/cgi-bin/qzenterprise/clientregister.exe"));
  const ClientAnswer unreachable = Send(*plugIn, "GET", target, "127.0.0.2");
  EXPECT_EQ(unreachable.status, 500);
  EXPECT_THAT(unreachable.body, StartsWith("Unable to forward update-client-certificate: "));
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                       "ParentRelayURL", ""));
  const ClientAnswer none = Send(*plugIn, "GET", target, "127.0.0.2");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, kNoParentRelayText.StdString());
}

}  // namespace
