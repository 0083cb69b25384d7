#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Relay/ClientRegister/PlugIns/ClientRegisterPlugIn.h"
#include "Relay/ClientRegister/PlugIns/ParentSwitch.h"
#include "Relay/ClientRegister/PlugIns/tests/ClientRegisterServerFixture.h"
#include "Relay/ClientRegister/PlugIns/tests/FakeUploadManager.h"
#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/ClientMessage.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/Relay/AmpleVolumeRoom.h"
#include "tests/fakes/Relay/OtherAccount.h"
#include "tests/fakes/Relay/RegistrationTestSupport.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using ClientRegisterPlugInTest = ClientRegisterServerFixture;

constexpr const char* kNoQueryText = "\r\nError: no query parameters specified -- unknown request type\r\n";

// The rows of the registration database: "{ComputerID}|{ParentID}|{IPAddress}".
std::vector<std::string> StoredRows(const FileLocation& database) {
  return QueryRows(database,
                   "select ComputerID, ParentID, IPAddress from COMPUTER_REGISTRATIONS order by 1",
                   3);
}

// The parent's "Success" for a registration, naming the computer's ID.
FakeReply ParentSuccess(std::uint64_t computerID) {
  const std::string id = std::to_string(computerID);
  return ClientRegisterServerFixture::ParentAnswer(
      200,
      {"x-tarvok-clientregister-status: Success",
       "x-tarvok-itclient-computerid: " + id + ",1,52311,0"},
      "Success\r\n" + id + "\r\n1\r\n52311\r\n");
}

// The parent's requests as "{request line}".
std::vector<std::string> RequestLines(const FakeParentServer& parent) {
  std::vector<std::string> lines;
  for (const FakeRequest& request : parent.Requests()) {
    lines.push_back(request.RequestLine());
  }
  return lines;
}

TEST_F(ClientRegisterPlugInTest, AnswersTheRequestTypesWithTheRelaysHead) {
  SetNumber(kMachineSettings, "DididaririRaderi", "GlobalOptions", "ComputerId", 314);
  // Computer 600 registered two days ago: known but no longer current.
  {
    RelayRegistrationList old(DatabaseLocation(), kMicrosecondsPerDay, AmpleVolumeRoom());
    RegistrationRequest request;
    request.computerID = 600;
    old.Register(request, IPAddress(UText<UTF8>("10.0.0.6")));
    old.CommitUpdatedRegistrations();
    SQLite::Database database =
        SQLite::OpenDatabase(DatabaseLocation(), kNoTimeLimit, UncountedTestRoom());
    SQLite::Exec(database.Get(),
                 "update COMPUTER_REGISTRATIONS set RegistrationTime = RegistrationTime - 172800");
  }
  Start();
  Register(500, "127.0.0.2");
  const struct {
    const char* method;
    const char* query;
    int status;
    const char* body;
    const char* resultHeader;
    const char* result;
  } cases[] = {
      {"GET", "", 200, kNoQueryText, nullptr, nullptr},
      {"POST", "Body=1", 200, kNoQueryText, nullptr, nullptr},
      {"POST", "RequestType=Version", 405, "", "x-tarvok-itclient-status", "0"},
      {"GET", "RequestType=VERSION", 200, "\r\nClientRegister\r\nVersion 9.7.3.12\r\n", nullptr,
       nullptr},
      {"GET", "RequestType=Unknown", 200, "\r\nError: unknown request type\r\n", nullptr, nullptr},
      {"GET", "RequestType=GetComputerID", 200, "Success\r\n314\r\n",
       "x-tarvok-itclient-getcomputerid-result", "314"},
      {"GET", "RequestType=IsDescendant&ComputerID=500", 200, "Success\r\ntrue\r\n",
       "x-tarvok-itclient-isdescendant-result", "true"},
      {"GET", "RequestType=IsDescendant&ComputerID=600", 200, "Success\r\nfalse\r\n",
       "x-tarvok-itclient-isdescendant-result", "false"},
      {"GET", "RequestType=isdescendant", 200, "Success\r\nfalse\r\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.query);
    const ClientAnswer answer = Send(c.method, c.query, "127.0.0.2");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.resultHeader != nullptr) {
      EXPECT_EQ(answer.Header(c.resultHeader), c.result);
    }
    if (c.status == 200) {
      EXPECT_EQ(answer.Header("Server"), "TarvokHTTPServer/9.7.3.12");
      EXPECT_EQ(answer.Header("x-tarvok-authenticating"), "false");
      EXPECT_EQ(answer.Header("x-plomet-site-gather-url"), kGatherURL);
      EXPECT_EQ(answer.Header("x-tarvok-clientregister-version"), "9.7.3.12");
      EXPECT_EQ(answer.Header("x-tarvok-localrelay-version"), "9.7.3.12");
      EXPECT_EQ(answer.Header("x-tarvok-itclient-status"), "1");
      EXPECT_FALSE(answer.Header("Date").empty());
    }
  }
  // A repeated "RequestType" fails the request: a failure's answer, then the end.
  EXPECT_TRUE(IsAnsweredAsAFailure("RequestType=Version&RequestType=Version"));
  // The client's bad input is its own failure: 400 with a text body.
  const ClientAnswer badNumber = Get("RequestType=IsDescendant&ComputerID=abc");
  EXPECT_EQ(badNumber.status, 400);
  EXPECT_EQ(badNumber.body, "Bad Request");
  EXPECT_THAT(parent.Requests(), IsEmpty());
}

// The parent's answer with the UDP port of this relay, and the parent's Date as its one Date
// field (whatever case the parent wrote its name in), the registration recorded once the parent
// said "Success" exactly.
TEST_F(ClientRegisterPlugInTest, ForwardsARegistrationAndRecordsTheParentsSuccess) {
  Start();
  parent.Enqueue(ParentAnswer(
      500,
      {"x-tarvok-clientregister-status: Success", "x-tarvok-clientregister-version: 9.9",
       "date: Tue, 01 Jan 2030 00:00:00 GMT", "x-tarvok-itclient-computerid: 987,1,52311,0"},
      "Success\r\n987\r\n1\r\n52311\r\n"));
  const ClientAnswer answer =
      Get("RequestType=RegisterMe&ClientVersion=9.6&Body=0&SequenceNumber=2&MinHops=1",
          "127.0.0.2", "x-tarvok-itclient-register-signature: s\r\nAccept: */*\r\n");

  ASSERT_EQ(parent.Requests().size(), 1u);
  const FakeRequest forwarded = parent.Requests()[0];
  EXPECT_EQ(forwarded.RequestLine(),
            "GET /cgi-bin/qzenterprise/clientregister.exe?RequestType=RegisterMe60&"
            "ClientVersion=9.6&Body=0&SequenceNumber=2&ParentID=42 HTTP/1.1");
  EXPECT_EQ(forwarded.Field("x-tarvok-itclient-register-signature"), "s");
  EXPECT_EQ(forwarded.Field("Accept"), std::nullopt);

  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "Success\r\n987\r\n1\r\n41000");
  EXPECT_EQ(answer.Header("x-tarvok-itclient-computerid"), "987,1,41000,0");
  EXPECT_THAT(HeaderValues(answer, "x-tarvok-clientregister-version"),
              ElementsAre("9.7.3.12", "9.9"));
  EXPECT_EQ(answer.Header("x-tarvok-clientregister-status"), "Success");
  EXPECT_THAT(HeaderValues(answer, "Date"), ElementsAre("Tue, 01 Jan 2030 00:00:00 GMT"));
  EXPECT_THAT(StoredRows(DatabaseLocation()), IsEmpty());
  list->CommitUpdatedRegistrations();
  EXPECT_THAT(StoredRows(DatabaseLocation()), ElementsAre("987|42|127.0.0.2"));
}

// Every registration request type goes through the server to the parent and back: "RegisterMe60"
// as itself, "InvalidateAndReRegisterMe" (any letter case) as itself.
TEST_F(ClientRegisterPlugInTest, EachRegistrationRequestTypeReachesTheParent) {
  Start();
  parent.SetDefaultReply(ParentAnswer(200,
                                      {"x-tarvok-clientregister-status: Success",
                                       "x-tarvok-itclient-computerid: 987,1,52311,0"},
                                      "Success\r\n987\r\n1\r\n52311\r\n"));
  const struct {
    const char* type;
    const char* forwarded;
  } cases[] = {
      {"RegisterMe60", "RegisterMe60"},
      {"invalidateANDreregisterme", "InvalidateAndReRegisterMe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::size_t before = parent.Requests().size();
    const ClientAnswer answer =
        Get(std::string("RequestType=") + c.type + "&ClientVersion=9.6&Body=0", "127.0.0.2");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "Success\r\n987\r\n1\r\n41000");
    ASSERT_EQ(parent.Requests().size(), before + 1);
    EXPECT_EQ(parent.Requests().back().RequestLine(),
              std::string("GET /cgi-bin/qzenterprise/clientregister.exe?RequestType=") +
                  c.forwarded +
                  "&ClientVersion=9.6&Body=0&SequenceNumber=0&ParentID=42 HTTP/1.1");
  }
}

// Only a first status value of exactly "Success" counts; anything else reaches the client as the
// parent sent it, under status 200, and nothing is recorded. A success the relay cannot read, or
// a parent it cannot reach, fails the request, whose connection closes after the failure's answer.
TEST_F(ClientRegisterPlugInTest, RelaysRefusalsAndFailsOnUnusableAnswers) {
  Start();
  const std::string query = "RequestType=RegisterMe&ClientVersion=9.6&Body=0";
  const struct {
    const char* name;
    int status;
    std::vector<std::string> fields;
    const char* body;
  } refusals[] = {
      {"LowerCase", 200, {"x-tarvok-clientregister-status: success",
                          "x-tarvok-itclient-computerid: 987,1,52311,0"}, "success\r\n987"},
      {"NoStatus", 200, {"x-tarvok-itclient-computerid: 987,1,52311,0"}, "Success\r\n987"},
      {"TooManyChildren", 503, {"x-tarvok-clientregister-status: TooManyChildren",
                                "x-tarvok-clientregister-toomanychildren: 5"},
       "TooManyChildren\r\n 5 \r\n"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    parent.Enqueue(ParentAnswer(refusal.status, refusal.fields, refusal.body));
    const ClientAnswer answer = Get(query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, refusal.body);
    EXPECT_FALSE(HasHeader(answer, "x-tarvok-itclient-computerid"));
  }
  EXPECT_FALSE(list->Contains(987));

  parent.Enqueue(ParentAnswer(200, {"x-tarvok-clientregister-status: Success"}, "Success"));
  EXPECT_TRUE(IsAnsweredAsAFailure(query));
  parent.Enqueue(ParentAnswer(
      200, {"x-tarvok-clientregister-status: Success", "x-tarvok-itclient-computerid: x,1"},
      "Success"));
  EXPECT_TRUE(IsAnsweredAsAFailure(query));
  // A parent that cannot be reached is the parent's failure, not the client's: 503, with the
  // line of the plug-in's boundary on "debug" only (the parent requester says the exchange).
  parent.Stop();
  const LogRecorder boundary{kCriticalChannel};
  const std::optional<ClientAnswer> unreachable = FailureAnswer(query);
  ASSERT_TRUE(unreachable.has_value());
  EXPECT_EQ(unreachable->status, 503);
  EXPECT_EQ(unreachable->body, "Service Unavailable");
  EXPECT_THAT(boundary.LinesOn(kCriticalChannel), IsEmpty());
  list->CommitUpdatedRegistrations();
  EXPECT_THAT(StoredRows(DatabaseLocation()), IsEmpty());
}

// A parent's answer that is no registration reply (no "x-tarvok-clientregister-status": the parent
// could not take the registration) reaches the client with the parent's failure status and body,
// never as a 200 that reads as the parent's reply; nothing is recorded.
TEST_F(ClientRegisterPlugInTest, AParentsFailureReachesTheClientWithItsStatus) {
  Start();
  const struct {
    const char* name;
    int parentStatus;
    const char* body;
    int status;
    const char* answered;
  } cases[] = {
      {"NoParentAbove", 503, "No parent relay is configured", 503, "No parent relay is configured"},
      {"BadRequest", 400, "Bad Request", 400, "Bad Request"},
      {"NotFound", 404, "", 404, ""},
      {"NoRegistrationReply", 302, "moved", 502,
       "The parent answered 302 to a registration, which is no answer to pass on"},
      {"PartOfABody", 206, "Success\r\n12", 502,
       "The parent answered 206 to a registration, which is no answer to pass on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parent.Enqueue(ParentAnswer(c.parentStatus, {}, c.body));
    const ClientAnswer answer = Get("RequestType=RegisterMe&ClientVersion=9.6&Body=0");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answered);
    EXPECT_EQ(answer.Header("x-tarvok-itclient-status"), "0");
  }
  list->CommitUpdatedRegistrations();
  EXPECT_THAT(StoredRows(DatabaseLocation()), IsEmpty());
}

// A computer new to the list that the volume has no room for is refused with 503, the
// connection closed, and nothing of it kept, without a line on "critical" for each (the list says
// the refusals once); one the list holds registers again as before.
TEST_F(ClientRegisterPlugInTest, ARegistrationTheVolumeHasNoRoomForIsAnswered503) {
  std::atomic<std::uint64_t> free = 1ull << 29;
  VolumeRoom volume{[&free](const FileLocation&) { return VolumeSpace{1ull << 30, free}; }};
  room = &volume;
  Start();
  Register(500, "127.0.0.3");
  free = FreeSpaceMargin(1ull << 30);
  const std::string query = "RequestType=RegisterMe&ClientVersion=9.6&Body=0";
  const LogRecorder boundary{kCriticalChannel};
  for (const std::uint64_t computerID : {987, 988}) {
    parent.Enqueue(ParentSuccess(computerID));
    const std::optional<ClientAnswer> refused = FailureAnswer(query, "127.0.0.2");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "Service Unavailable");
  }
  EXPECT_FALSE(list->Contains(987));
  EXPECT_THAT(boundary.LinesOn(kCriticalChannel), IsEmpty());

  parent.Enqueue(ParentSuccess(500));
  EXPECT_EQ(Get(query, "127.0.0.4").status, 200);
  free = 1ull << 29;
  list->CommitUpdatedRegistrations();
  EXPECT_THAT(StoredRows(DatabaseLocation()), ElementsAre("500|42|127.0.0.4"));
}

// With "MaxRegistrationCount" 16, new computers from one /24 are kept until the last eighth of the
// bound (14), then refused with 503, the reason and "Retry-After", whichever of its addresses they
// come from, while another network's new computers are kept up to the bound; past it every new
// computer is refused, and a computer the list holds registers again. The list says each refusal
// once on "critical"; nothing refused is kept.
TEST_F(ClientRegisterPlugInTest, AFloodOfNewComputersFromOneNetworkStopsAtItsShare) {
  SetText("Dazovevari Ruruvo", "ClientRegister", "MaxRegistrationCount", "16");
  Start();
  LogCapture critical{kCriticalChannel};
  const std::string newComputer = "RequestType=RegisterMe&ClientVersion=9.6&Body=0";
  const auto registerAs = [&](std::uint64_t computerID, const char* from,
                              const std::string& query) {
    parent.Enqueue(ParentSuccess(computerID));
    return Get(query, from);
  };
  const char* const flood[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.250"};
  for (std::uint64_t computerID = 1001; computerID <= 1020; ++computerID) {
    SCOPED_TRACE(computerID);
    const ClientAnswer answer = registerAs(computerID, flood[computerID % 4], newComputer);
    if (computerID <= 1014) {
      EXPECT_EQ(answer.status, 200);
    } else {
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(answer.Header("Retry-After"), kRetryAfterSeconds.StdString());
      // No other network has any: the last eighth is kept for them.
      EXPECT_EQ(answer.body,
                "This relay is near the bound of 16 registrations it keeps, and keeps the last "
                "2 for other networks than 127.0.0.0/24: it takes no more new computers from "
                "there for now");
    }
  }
  EXPECT_EQ(registerAs(2001, "127.0.1.5", newComputer).status, 200);
  // Another network has one now.
  const ClientAnswer past = registerAs(1021, "127.0.0.2", newComputer);
  EXPECT_EQ(past.status, 503);
  EXPECT_EQ(past.body,
            "This relay is near the bound of 16 registrations it keeps, and its new "
            "registrations from 127.0.0.0/24 would be more than another network's: it "
            "takes no more new computers from there for now");
  EXPECT_EQ(registerAs(2002, "127.0.1.6", newComputer).status, 200);
  const ClientAnswer full = registerAs(3001, "127.0.2.7", newComputer);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body,
            "This relay holds 16 registrations and keeps at most 16 (_Dazovevari "
            "Ruruvo_ClientRegister_MaxRegistrationCount): it takes no new computer");
  EXPECT_EQ(
      registerAs(1003, "127.0.0.9", "RequestType=RegisterMe&ClientVersion=9.6&Body=1003").status,
      200);

  EXPECT_THAT(critical.Lines(),
              ElementsAre("critical: Refusing the registrations of new computers from "
                          "127.0.0.0/24: it has 14 of the registrations, no other network has "
                          "any, and the list holds 14 of its bound of 16, whose last 2 it keeps "
                          "for other networks",
                          "critical: Refusing the registrations of new computers: the list holds "
                          "16 registrations and keeps at most 16 (_Dazovevari "
                          "Ruruvo_ClientRegister_MaxRegistrationCount)"));
  list->CommitUpdatedRegistrations();
  EXPECT_EQ(QueryRows(DatabaseLocation(),
                      "select count(*), max(ComputerID) from "
                      "COMPUTER_REGISTRATIONS where ComputerID < 3000",
                      2),
            std::vector<std::string>{"16|2002"});
  EXPECT_EQ(QueryRows(DatabaseLocation(),
                      "select IPAddress from COMPUTER_REGISTRATIONS where "
                      "ComputerID = 1003"),
            std::vector<std::string>{"127.0.0.9"});
}

TEST_F(ClientRegisterPlugInTest, PassesTheParentsCountHeadersOfARefusal) {
  Start();
  parent.Enqueue(
      ParentAnswer(200,
                   {"x-tarvok-clientregister-status: TooManyChildRelays",
                    "x-tarvok-clientregister-toomanychildrelays: 3", "x-tarvok-server: parent.test",
                    "DATE: Tue, 01 Jan 2030 00:00:00 GMT"},
                   "TooManyChildRelays"));
  const ClientAnswer answer = Get("RequestType=RegisterMe&ClientVersion=9.6&Body=0&IsRelay=1");
  EXPECT_THAT(HeaderValues(answer, "Date"), ElementsAre("Tue, 01 Jan 2030 00:00:00 GMT"));
  EXPECT_EQ(answer.Header("x-tarvok-clientregister-status"), "TooManyChildRelays");
  EXPECT_EQ(answer.Header("x-tarvok-clientregister-toomanychildrelays"), "3");
  EXPECT_EQ(answer.Header("x-tarvok-server"), "parent.test");
}

// A masthead that sets a minimum relay level keeps plain HTTP registrations away from the parent
// and sends the others there over https; a level 0 sets nothing.
TEST_F(ClientRegisterPlugInTest, AMinimumRelayLevelRefusesPlainRegistrations) {
  Start();
  const std::string query = "RequestType=RegisterMe&ClientVersion=9.6&Body=0";
  components.minimumRelayLevel = "9.5";
  const ClientAnswer refused = Get(query);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  EXPECT_THAT(parent.Requests(), IsEmpty());

  components.minimumRelayLevel = "0";
  parent.Enqueue(ParentAnswer(200, {"x-tarvok-clientregister-status: RelayRejectClient"}, "no"));
  EXPECT_EQ(Get(query).status, 200);
  EXPECT_EQ(parent.Requests().size(), 1u);
}

// Over TLS the same registration reaches the parent over https, host, port and path kept.
TEST_F(ClientRegisterPlugInTest, AMinimumRelayLevelSendsRegistrationsOverTLSToTheParentByHTTPS) {
  const TestPKI& pki = TestPKI::Instance();
  parent.ServeTLS(pki.Server().certificate.Get(), pki.Server().key.Get());
  configuration.UseSSLFlag = true;
  configuration.AllowSSLMixedMode = true;
  configuration.SSLCertificateFilePath = scratch.Location("missing.pem");
  configuration.ServerCredentials =
      SharedCertificateAndKey(CertificateAndKey{DuplicateX509(pki.Server().certificate.Get()),
                                                DuplicatePrivateKey(pki.Server().key.Get())});
  components.minimumRelayLevel = "9.5";
  Start();
  parent.Enqueue(ParentAnswer(200, {"x-tarvok-clientregister-status: RelayRejectClient"}, "no"));
  TestClient client(server->Port(), "127.0.0.2");
  const AutoSSL_CTX context = ClientContext(TLS1_2_VERSION, 0);
  const AutoSSL tls(SSL_new(context.Get()));
  SSL_set_fd(tls.Get(), client.Socket());
  ASSERT_EQ(SSL_connect(tls.Get()), 1);
  const std::string request = std::string("GET ") + kPath +
                              "?RequestType=RegisterMe&ClientVersion=9.6&Body=0 HTTP/1.1\r\n"
                              "Host: relay\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(SSL_write(tls.Get(), request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  std::string answer;
  char buffer[4096];
  int count;
  while ((count = SSL_read(tls.Get(), buffer, sizeof buffer)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answer, testing::EndsWith("\r\n\r\nno"));
  const std::vector<FakeRequest> requests = parent.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].overTLS);
  EXPECT_THAT(requests[0].RequestLine(),
              testing::StartsWith("GET /cgi-bin/qzenterprise/clientregister.exe?RequestType="));
}

// On an authenticating relay a computer that registers directly under an ID of its own must hold
// the certificate of that ID.
TEST_F(ClientRegisterPlugInTest, AnAuthenticatingRelayTiesAClaimedIDToTheCertificate) {
  std::optional<std::uint64_t> certified;
  components.certificateComputerID = [&certified](AcceptedSocket&) { return certified; };
  Start(true);
  parent.SetDefaultReply(ParentAnswer(200, {"x-tarvok-clientregister-status: No"}, "no"));
  const std::string claim = "RequestType=RegisterMe&ClientVersion=9.6&Body=500";
  const ClientAnswer refused = Get(claim);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  certified = 501;
  EXPECT_EQ(Get(claim).status, 403);
  EXPECT_THAT(parent.Requests(), IsEmpty());

  certified = 500;
  const ClientAnswer forwarded = Get(claim);
  EXPECT_EQ(forwarded.status, 200);
  EXPECT_EQ(forwarded.Header("x-tarvok-authenticating"), "true");
  certified.reset();
  // A new computer, and one below a child relay (which vouched for it), need no certificate.
  Get("RequestType=RegisterMe&ClientVersion=9.6&Body=0");
  Get("RequestType=RegisterMe&ClientVersion=9.6&Body=501&ParentID=200");
  EXPECT_EQ(parent.Requests().size(), 3u);
}

TEST_F(ClientRegisterPlugInTest, RefusesWhatTheRelayCannotTakeWithoutAskingTheParent) {
  SetText("Dazovevari Ruruvo", "ClientRegister", "MaxHopEstimateLimit", "4");
  components.serialNumber = 77;
  Start();
  const std::string base = "RequestType=RegisterMe&ClientVersion=9.6&Body=0";
  const struct {
    const char* name;
    std::string query;
    std::string headers;
    const char* body;
  } refusals[] = {
      {"Hops", base + "&MaxHops=6", "",
       "RelayRejectClient\r\nThis relay only accepts clients with minhop counts <= 0 and maxhop "
       "counts <= 4\r\n"},
      {"Root", base + "&Root=http%3A%2F%2Fother.test%3A52311", "",
       "RelayRejectClient\r\nError: Different Deployment.\r\n"},
      {"Serial", base, "x-tarvok-itclient-deployment-serial-number: 78\r\n",
       "RelayRejectClient\r\nError: Different Deployment.\r\n"},
      {"Version", base + "&MinRelayVersion=9.8", "",
       "RelayRejectClient\r\nThis relay has version 9.7.3.12, which does not meet the version "
       "required by the client.\r\n"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const ClientAnswer answer = Get(refusal.query, "127.0.0.2", refusal.headers);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("x-tarvok-clientregister-status"), "RelayRejectClient");
    EXPECT_EQ(answer.body, refusal.body);
  }
  EXPECT_THAT(parent.Requests(), IsEmpty());

  // Compared over the shorter version, 9 is met; the same root and serial pass; of two adapters
  // at other addresses than the client's, none is forwarded.
  parent.SetDefaultReply(ParentAnswer(200, {"x-tarvok-clientregister-status: No"}, "no"));
  const std::string accepted[] = {
      base + "&MinRelayVersion=9&MaxHops=4",
      base + "&Root=http%3A%2F%2Froot.test%3A52311",
      base + "&AdapterInfo=00-11-22-33-44-55_10.0.0.0%2F8_10.1.2.3_0"
             "&AdapterInfo=00-11-22-33-44-66_10.0.0.0%2F8_10.1.2.4_0",
  };
  for (const std::string& query : accepted) {
    SCOPED_TRACE(query);
    Get(query, "127.0.0.2", "x-tarvok-itclient-deployment-serial-number: 77\r\n");
  }
  const std::vector<std::string> lines = RequestLines(parent);
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_THAT(line, HasSubstr("&ParentID=42 "));
    EXPECT_THAT(line, testing::Not(HasSubstr("AdapterInfo")));
  }
}

// The relay's own agent (a loopback peer of an accepted account) names the parent: its
// registration skips the checks, goes there as a relay's, and on success every parent URL of the
// relay follows, the upload manager paused while its host changes.
struct OwnAgentTest : ClientRegisterServerFixture {
  // Refuses, as the relay's parent requester does, a request to the relay's own server (once
  // `ownAuthority`, "{host}:{port}", is set).
  struct LoopRefusingRequester : TrustingRequester {
    void Transport(UText<UTF8> method, CopiedUString<UTF8> url, BoundedAnswer& receiver,
                   std::uint64_t bodyLength, const HTTPHeaderMap& headers, Interruptor* interruptor,
                   bool downstream, bool tlsPolicy, const HTTPRequestOptions& options) override {
      if (!ownAuthority.empty() && url.Text().StdString().find(ownAuthority) != std::string::npos) {
        throw ParentURLNamesThisRelay("_VYDRelay_UploadManager_ParentRelayHost", url.Text());
      }
      TrustingRequester::Transport(method, std::move(url), receiver, bodyLength, headers,
                                   interruptor, downstream, tlsPolicy, options);
    }
    std::string ownAuthority;
  };

  OwnAgentTest() : OwnAgentTest(std::nullopt) {}
  // With `maxConnections`, the server takes at most so many connections at once.
  explicit OwnAgentTest(std::optional<std::uint32_t> maxConnections) {
    parentRequester = &loopRefusing;
    configuration.MaxConnections = maxConnections.value_or(configuration.MaxConnections);
    SetText("Dazovevari Ruruvo", "ClientRegister", "MaxHopEstimateLimit", "4");
    uploads = &manager;
    SetText("Dazovevari Ruruvo", "ClientRegister", "ParentRelayURL",
            other.URL("/cgi-bin/qzenterprise/clientregister.exe"));
    Start();
  }
  static FakeReply Success() {
    return ParentAnswer(200,
                        {"x-tarvok-clientregister-status: Success",
                         "x-tarvok-itclient-computerid: 42,1,52311,0"},
                        "Success\r\n42\r\n1\r\n52311\r\n");
  }
  static std::string ReadSetting(const char* application, const char* module,
                                 const char* variable) {
    CopiedUString<UTF8> text;
    ReadConfigurationString(kClientSettings, application, module, variable, text);
    return text.Text().StdString();
  }
  std::vector<std::string> ParentSettings() {
    return {ReadSetting("Dazovevari Ruruvo", "ClientRegister", "ParentRelayURL"),
            ReadSetting("VYDRelay", "PostResults", "ParentRelayURL"),
            ReadSetting("VYDGather", "Comm", "ParentRelayURL"),
            ReadSetting("VYDRelay", "UploadManager", "ParentRelayHost")};
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(parent.Port()); }

  static constexpr const char* kQuery = "RequestType=RegisterMe&ClientVersion=9.7&Body=42&MaxHops=9";
  // The parent the other settings name before the switch.
  FakeParentServer other;
  FakeUploadManager manager;
  LoopRefusingRequester loopRefusing;
};

TEST_F(OwnAgentTest, TheAgentsRegistrationSwitchesTheParent) {
  parent.Enqueue(Success());
  const ClientAnswer answer =
      Get(kQuery, "127.0.0.1", "__Relay_Control_Server1: " + Base() + "/x\r\n");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "Success\r\n42\r\n1\r\n41000");
  ASSERT_EQ(parent.Requests().size(), 1u);
  EXPECT_THAT(parent.Requests()[0].RequestLine(),
              MatchesRegex("GET /cgi-bin/qzenterprise/clientregister.exe\\?RequestType="
                           "RegisterMe60&.*&IsRelay=1&RelayVersion=9.7.3.12 HTTP/1.1"));
  EXPECT_THAT(ParentSettings(),
              ElementsAre(Base() + "/cgi-bin/qzenterprise/clientregister.exe",
                          Base() + "/cgi-bin/qzenterprise/PostResults.exe",
                          Base() + "/cgi-bin/qzenterprise/VYDGatherMirror.exe", Base() + "/x"));
  EXPECT_THAT(manager.Events(), ElementsAre("pause 30", "host " + Base() + "/x", "resumed"));
  EXPECT_THAT(other.Requests(), IsEmpty());
  list->CommitUpdatedRegistrations();
  EXPECT_THAT(StoredRows(DatabaseLocation()), ElementsAre("42|0|127.0.0.1"));
}

TEST_F(OwnAgentTest, WithoutTheHeaderTheClientsSettingNamesTheParent) {
  ASSERT_TRUE(WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1",
                                       Base().c_str()));
  parent.Enqueue(Success());
  EXPECT_EQ(Get(kQuery, "127.0.0.1").status, 200);
  EXPECT_EQ(parent.Requests().size(), 1u);
  EXPECT_EQ(ParentSettings()[3], Base());
}

// The parent registered the agent: it gets the parent's answer though the switch failed, the
// settings keep their old values and the failure is logged.
TEST_F(OwnAgentTest, AFailedSwitchKeepsTheOldParentAndStillAnswers) {
  LogCapture log{kCriticalChannel};
  const std::vector<std::string> before = ParentSettings();
  parentSettings.FailWrite(4);
  parent.Enqueue(Success());
  const ClientAnswer answer =
      Get(kQuery, "127.0.0.1", "__Relay_Control_Server1: " + Base() + "\r\n");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("x-tarvok-clientregister-status"), "Success");
  EXPECT_EQ(ParentSettings(), before);
  EXPECT_THAT(manager.Events(), IsEmpty());
  EXPECT_THAT(log.Lines(),
              testing::Contains(HasSubstr("Unable to record the registration of computer 42: "
                                          "Unable to write the setting")));
}

// The agent's registration with no parent to go to (no "__Relay_Control_Server1", one that is no
// URL, one that names this relay) is answered 503 "No parent relay is configured", never 200, and
// "critical" names the setting and its value once for each value, however the values alternate;
// nothing reaches a parent.
TEST_F(OwnAgentTest, TheAgentsRegistrationWithoutAParentNamesTheSettingOnce) {
  LogCapture log{kCriticalChannel};
  const std::string self = "http://127.0.0.1:" + std::to_string(server->Port());
  loopRefusing.ownAuthority = "127.0.0.1:" + std::to_string(server->Port());
  const struct {
    const char* name;
    std::string header;
    std::string said;
  } cases[] = {
      {"NotSet", "", "__Relay_Control_Server1 is not set"},
      {"NoURL", "__Relay_Control_Server1: parent.example\r\n",
       "__Relay_Control_Server1 holds no URL of a parent relay (parent.example)"},
      {"ThisRelay", "__Relay_Control_Server1: " + self + "\r\n",
       "__Relay_Control_Server1 names this relay (" + self + ")"},
  };
  // Twice through the values: an agent that goes back and forth is not said at each turn.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (int attempt = 0; attempt < 2; ++attempt) {
        const ClientAnswer answer = Get(kQuery, "127.0.0.1", c.header);
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.body, "No parent relay is configured");
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int said = 0;
    for (const std::string& line : log.Lines()) {
      said += line == "critical: No parent relay is configured: " + c.said +
                          "; the local client's registration has no parent to go to"
                  ? 1
                  : 0;
    }
    EXPECT_EQ(said, 1);
  }
  EXPECT_THAT(parent.Requests(), IsEmpty());
  EXPECT_THAT(other.Requests(), IsEmpty());
  EXPECT_THAT(manager.Events(), IsEmpty());
}

// Another relay on this machine, run by an accepted account on 127.0.0.1, is a child like any
// other: its requests carry the relay's user agent, and the registration it passes up goes to the
// parent as an ordinary client's, never as the agent's.
TEST_F(OwnAgentTest, ALoopbackRelayIsAChildLikeAnyOther) {
  other.SetDefaultReply(Success());
  parent.SetDefaultReply(Success());
  const std::string fields =
      "User-Agent: VYDRelay 9.7.3.12\r\n__Relay_Control_Server1: " + Base() + "\r\n";
  Get("RequestType=RegisterMe60&ClientVersion=9.7&Body=0", "127.0.0.1", fields);
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_THAT(other.Requests()[0].RequestLine(), HasSubstr("&ParentID=42 "));
  EXPECT_THAT(other.Requests()[0].RequestLine(), testing::Not(HasSubstr("IsRelay=1")));
  EXPECT_THAT(parent.Requests(), IsEmpty());
  EXPECT_THAT(manager.Events(), IsEmpty());

  // The agent itself, with an agent of its own, is still the agent.
  Get(kQuery, "127.0.0.1", "User-Agent: Tarvok 9.7.3.12\r\n__Relay_Control_Server1: " + Base() +
                               "\r\n");
  EXPECT_EQ(parent.Requests().size(), 1u);
}

// Another account's program on 127.0.0.1 is an ordinary client, until the administrator names
// its account.
TEST_F(OwnAgentTest, ALoopbackPeerOfAnotherAccountIsAnOrdinaryClient) {
  const std::optional<OtherAccount> account = FindOtherAccount();
  ASSERT_TRUE(account) << "no account but root and the test's own";
  peerAccounts.SetOwner(account->uid);
  other.SetDefaultReply(Success());
  parent.SetDefaultReply(Success());
  const std::string header = "__Relay_Control_Server1: " + Base() + "\r\n";
  const std::string query = "RequestType=RegisterMe&ClientVersion=9.7&Body=0";
  Get(query, "127.0.0.1", header);
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_THAT(other.Requests()[0].RequestLine(), HasSubstr("&ParentID=42 "));
  EXPECT_THAT(parent.Requests(), IsEmpty());
  EXPECT_THAT(manager.Events(), IsEmpty());

  SetText("VYDRelay", "Comm", "LocalClientAccounts", account->name);
  Get(query, "127.0.0.1", header);
  ASSERT_EQ(parent.Requests().size(), 1u);
  EXPECT_THAT(parent.Requests()[0].RequestLine(), HasSubstr("&IsRelay=1&"));
}

// The agent speaks from the loopback address itself: a client of an accepted account (the test's
// own, by the real lookup) on another loopback address is an ordinary client.
TEST_F(OwnAgentTest, OnlyAPeerAtTheLoopbackAddressIsTheAgent) {
  peerAccounts.SetAnswer(&LoopbackPeerUID);
  other.SetDefaultReply(Success());
  parent.SetDefaultReply(Success());
  const std::string header = "__Relay_Control_Server1: " + Base() + "\r\n";
  const std::string query = "RequestType=RegisterMe&ClientVersion=9.7&Body=0";
  Get(query, "127.0.0.2", header);
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_THAT(other.Requests()[0].RequestLine(), HasSubstr("&ParentID=42 "));
  EXPECT_THAT(other.Requests()[0].RequestLine(), testing::Not(HasSubstr("IsRelay=1")));
  EXPECT_THAT(parent.Requests(), IsEmpty());

  Get(query, "127.0.0.1", header);
  ASSERT_EQ(parent.Requests().size(), 1u);
  EXPECT_THAT(parent.Requests()[0].RequestLine(), HasSubstr("&IsRelay=1&"));
}

// Four connections at most, so that four requests in use make a client wait in the listener's
// queue (a full server closes idle connections for newcomers, never requests in use).
struct QueuedAgentTest : OwnAgentTest {
  QueuedAgentTest() : OwnAgentTest(4) {}
};

// Registrations that the parent holds fill the server's connections; another account queues the
// agent's registration from 127.0.0.1 and closes at once; then the parent answers the held ones
// and the connections are free: when the server reads the request, the client's
// end is an orphan whose owner reads as root's ID. It names no owner, so the request is an
// ordinary client's and the parent stays. Needs root to make a client of another account.
TEST_F(QueuedAgentTest, AClientThatClosedBeforeItWasReadIsNoAgent) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can connect as another account";
  }
  other.SetDefaultReply(Success());
  parent.SetDefaultReply(Success());
  const std::vector<std::string> before = ParentSettings();
  FakeReply held = Success();
  held.held = true;
  std::vector<std::thread> fillers;
  // From four networks, one connection each: the relay's own machine, a network of its own, may
  // take none of their places (it would then hold as much), so the agent's connection waits.
  for (const char* from : {"127.0.2.2", "127.0.3.2", "127.0.4.2", "127.0.5.2"}) {
    other.Enqueue(held);
    fillers.emplace_back(
        [this, from] { Get("RequestType=RegisterMe&ClientVersion=9.7&Body=0", from); });
  }
  // No ASSERT until the fillers are joined.
  EXPECT_TRUE(other.WaitForRequests(4));
  const std::string request = std::string("GET ") + kPath +
                              "?RequestType=RegisterMe&ClientVersion=9.7&Body=0 HTTP/1.1\r\n"
                              "Host: relay\r\nContent-Length: 0\r\n__Relay_Control_Server1: " +
                              Base() + "/x\r\n\r\n";
  const std::uint16_t clientPort = SendAndCloseAs(65534, "127.0.0.1", server->Port(), request);
  EXPECT_NE(clientPort, 0);
  EXPECT_TRUE(WaitForOrphanedEntry(clientPort));
  for (std::size_t i = 0; i < fillers.size(); ++i) {
    other.ReleaseHeldReply();
  }
  for (std::thread& filler : fillers) {
    filler.join();
  }

  ASSERT_TRUE(other.WaitForRequests(5));
  EXPECT_THAT(other.Requests()[4].RequestLine(), HasSubstr("&ParentID=42 "));
  EXPECT_THAT(parent.Requests(), IsEmpty());
  EXPECT_EQ(ParentSettings(), before);
  EXPECT_THAT(manager.Events(), IsEmpty());
}

// While the agent's registration waits at its parent, child relays are turned away; other
// clients go on to the configured parent.
TEST_F(OwnAgentTest, ChildRelaysWaitWhileTheParentChanges) {
  FakeReply held = Success();
  held.held = true;
  parent.Enqueue(held);
  std::thread agent([this] {
    Get(kQuery, "127.0.0.1", "__Relay_Control_Server1: " + Base() + "\r\n");
  });
  ASSERT_TRUE(parent.WaitForRequests(1));
  const ClientAnswer child = Get("RequestType=RegisterMe&ClientVersion=9.7&Body=0&IsRelay=1");
  other.Enqueue(ParentAnswer(200, {"x-tarvok-clientregister-status: No"}, "no"));
  const ClientAnswer client = Get("RequestType=RegisterMe&ClientVersion=9.7&Body=0");
  parent.ReleaseHeldReply();
  agent.join();
  EXPECT_EQ(child.status, 200);
  EXPECT_EQ(child.body,
            "\r\nRelay is temporarily rejecting registration requests as it updates its parent "
            "registration information.\r\n");
  EXPECT_FALSE(HasHeader(child, "x-tarvok-clientregister-status"));
  EXPECT_EQ(client.body, "no");
  EXPECT_EQ(other.Requests().size(), 1u);
}

// Pending commands go to the computer's own poll only, once each; the site lines go to every
// poller.
TEST_F(ClientRegisterPlugInTest, APollTakesTheComputersPendingCommandsOnce) {
  components.expectedSiteVersions = [] {
    return ExpectedSiteVersionMap{{"http://root.test:52311/sites/a", {5, 77}},
                                  {"http://root.test:52311/sites/b", {3, 0}}};
  };
  Start();
  Register(500, "127.0.0.2");
  ClientNotificationQueue& commands = outgoing->ClientQueue();
  ClientMessage message;
  for (const std::int32_t command : {ClientCommand::kRegister, ClientCommand::kForceRefresh}) {
    message.command = command;
    commands.Add(500, message);
  }
  message.command = ClientCommand::kResendReport;
  message.argument1 = 30;
  message.argument2 = 40;
  commands.Add(500, message);

  const std::string sites =
      "x-vyd-command-hasiteversion: http://root.test:52311/sites/a 1 77\r\n"
      "x-vyd-command-hasiteversion: http://root.test:52311/sites/b 0 3\r\n"
      "x-vyd-command-hasiteversion: http://root.test:52311/sites/mailboxsite500 1 0\r\n";
  // Another peer, then the relay's own computer from an ordinary peer: site lines only.
  EXPECT_EQ(Get("RequestType=FetchCommands&ComputerID=500", "127.0.0.3").body, sites);
  const ClientAnswer first = Get("RequestType=FetchCommands&ComputerID=500", "127.0.0.2");
  EXPECT_THAT(first.body, MatchesRegex("x-vyd-command-register: [0-9]+\r\n"
                                       "x-vyd-command-forcerefresh: [0-9]+ 0\r\n"
                                       "x-vyd-command-resendreport: [0-9]+ 30 40\r\n" +
                                       sites));
  EXPECT_EQ(Get("RequestType=FetchCommands&ComputerID=500", "127.0.0.2").body, sites);
  EXPECT_EQ(Get("RequestType=FetchCommands").body,
            "x-vyd-command-hasiteversion: http://root.test:52311/sites/a 1 77\r\n"
            "x-vyd-command-hasiteversion: http://root.test:52311/sites/b 0 3\r\n"
            "x-vyd-command-hasiteversion: http://root.test:52311/sites/mailboxsite0 1 0\r\n");
}

// A poll that cannot be answered (no masthead gives the mailbox site's URL) ends unanswered and
// takes nothing: the commands wait for the next poll.
TEST_F(ClientRegisterPlugInTest, AFailingPollLeavesThePendingCommands) {
  Start();
  Register(500, "127.0.0.2");
  ClientMessage registerMessage;
  registerMessage.command = ClientCommand::kRegister;
  outgoing->ClientQueue().Add(500, registerMessage);
  components.gatherURL.clear();
  EXPECT_TRUE(IsAnsweredAsAFailure("RequestType=FetchCommands&ComputerID=500"));
  components.gatherURL = kGatherURL;
  EXPECT_THAT(Get("RequestType=FetchCommands&ComputerID=500").body,
              testing::StartsWith("x-vyd-command-register: "));
}

// Scale: each registration is one synchronous request to the parent, which takes 50 ms; 300
// clients on their own addresses (127.0.1.1 to 127.0.2.44), 50 at a time, each get their own ID
// with this relay's port, and one commit stores every row with the client's address.
TEST_F(ClientRegisterPlugInTest, ThreeHundredClientsRegisterFiftyAtATime) {
  constexpr int kClients = 300;
  constexpr int kAtOnce = 50;
  Start();
  for (int n = 1; n <= kClients; ++n) {
    const std::string id = std::to_string(10000 + n);
    FakeReply reply = ParentAnswer(200,
                                   {"x-tarvok-clientregister-status: Success",
                                    "x-tarvok-itclient-computerid: " + id + ",1,52311,0"},
                                   "Success\r\n" + id + "\r\n1\r\n52311\r\n");
    reply.delay = std::chrono::milliseconds(50);
    parent.Enqueue(reply);
  }
  const auto started = std::chrono::steady_clock::now();
  // What each client was told: its address and the computer-ID header.
  std::vector<std::pair<std::string, std::string>> told(kClients);
  for (int first = 0; first < kClients; first += kAtOnce) {
    std::vector<std::thread> clients;
    for (int n = first; n < first + kAtOnce; ++n) {
      clients.emplace_back([this, n, &told] {
        const int host = 257 + n;  // 127.0.1.1 is host 257 of 127.0.0.0/16
        const std::string address =
            "127.0." + std::to_string(host / 256) + "." + std::to_string(host % 256);
        const ClientAnswer answer =
            Get("RequestType=RegisterMe&ClientVersion=9.6&Body=0", address.c_str());
        told[static_cast<std::size_t>(n)] = {address,
                                              answer.Header("x-tarvok-itclient-computerid")};
      });
    }
    for (std::thread& client : clients) {
      client.join();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  list->CommitUpdatedRegistrations();
  const double withCommit =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d registrations, %d at a time, parent 50 ms: %.2f s, %.2f s with the commit\n",
              kClients, kAtOnce, seconds, withCommit);
  EXPECT_LT(withCommit, 30.0);

  std::set<std::string> expectedRows;
  std::set<std::string> ids;
  for (const auto& [address, header] : told) {
    ASSERT_THAT(header, MatchesRegex("10[0-9][0-9][0-9],1,41000,0")) << address;
    const std::string id = header.substr(0, header.find(','));
    ids.insert(id);
    expectedRows.insert(id + "|42|" + address);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients));
  const std::vector<std::string> rows = StoredRows(DatabaseLocation());
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), expectedRows);
  const std::vector<FakeRequest> requests = parent.Requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kClients));
  for (const FakeRequest& request : requests) {
    EXPECT_THAT(request.RequestLine(), HasSubstr("&ParentID=42 "));
  }
}

// Client notifications come from the parent (the host of "ParentRelayURL", here 127.0.0.1) or an
// allowed sender: taken into the incoming queue without waiting for delivery; from anyone else
// refused, nothing queued.
TEST_F(ClientRegisterPlugInTest, TakesClientNotificationsFromTheParentOnly) {
  Start();
  const ClientAnswer refused = Get("RequestType=NotifyAllClients&Body=ForceRefresh", "127.0.0.3");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(incoming.TakePending(), nullptr);

  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Notify", "AllowedSenders",
                                       "127.0.0.0/29"));
  const ClientAnswer allowed = Get("RequestType=NotifyAllClients&Body=ForceRefresh", "127.0.0.3");
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body, "Success\r\n1\r\n");
  EXPECT_NE(incoming.TakePending(), nullptr);
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Notify", "AllowedSenders", ""));

  const ClientAnswer taken = Get("RequestType=NotifyClient&Body=Register&ComputerID=500", "127.0.0.1");
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, "Success\r\n1\r\n");
  const std::unique_ptr<RelayNotification> news = incoming.TakePending();
  ASSERT_NE(news, nullptr);
  ASSERT_EQ(news->forwarded.size(), 1u);
  EXPECT_EQ(news->forwarded.begin()->dest, std::optional<std::uint64_t>(500));
  EXPECT_EQ(news->forwarded.begin()->message.command, ClientCommand::kRegister);
  // A notification the relay cannot read ends the request unanswered.
  EXPECT_TRUE(IsAnsweredAsAFailure("RequestType=NotifyAllClients&Body=NoSuchCommand", "127.0.0.1"));
}

// The diagnostics operator's request is taken from any address, before the sender check (which
// would refuse 127.0.0.3 and log it); a request the operator check refuses still meets that check.
TEST_F(ClientRegisterPlugInTest, TheOperatorMayNotifyClientsFromAnyAddress) {
  LogCapture log{kCriticalChannel};
  components.isOperatorRequest = [](const HTTPRequestParameters& request) {
    return request.Headers().FindFirst("Cookie") == "operator";
  };
  Start();
  for (const char* query : {"RequestType=NotifyAllClients&Body=ForceRefresh",
                            "RequestType=NotifyClient&Body=Register&ComputerID=500"}) {
    SCOPED_TRACE(query);
    const ClientAnswer taken = Get(query, "127.0.0.3", "Cookie: operator\r\n");
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(taken.body, "Success\r\n1\r\n");
    EXPECT_NE(incoming.TakePending(), nullptr);
    EXPECT_EQ(Get(query, "127.0.0.3", "Cookie: someone\r\n").status, 403);
    EXPECT_EQ(incoming.TakePending(), nullptr);
  }
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.ends_with("Refused notification from 127.0.0.3");
                          }),
            2);
}

// 127.0.0.1 is any local program's address: there the parent is only a local client account's
// socket, and nobody at all once "ParentRelayURL" is unset.
TEST_F(ClientRegisterPlugInTest, ALoopbackParentIsALocalClientAccount) {
  LogCapture log{kCriticalChannel};
  Start();
  peerAccounts.SetOwner(65534);
  EXPECT_EQ(Get("RequestType=NotifyAllClients&Body=ForceRefresh", "127.0.0.1").status, 403);
  peerAccounts.SetAnswer(&PeerAccount);
  SetText("Dazovevari Ruruvo", "ClientRegister", "ParentRelayURL", "");
  EXPECT_EQ(Get("RequestType=NotifyAllClients&Body=ForceRefresh", "127.0.0.1").status, 403);
  EXPECT_EQ(incoming.TakePending(), nullptr);
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.ends_with("Refused notification from 127.0.0.1");
                          }),
            2)
      << testing::PrintToString(lines);
}

TEST(ClientRegisterPlugInPortTest, PutsTheRelaysPortInTheParentsAnswer) {
  const struct {
    const char* body;
    const char* expected;
  } bodies[] = {
      {"Success\r\n123\r\n1\r\n52311\r\nX\r\n", "Success\r\n123\r\n1\r\n40000\r\nX"},
      {"Success\r\n123\r\n", "Success\r\n123"},
      {" Success \r\n\r\n123\r\n\t1\r\n52311", "Success\r\n123\r\n1\r\n40000"},
      {"", ""},
  };
  for (const auto& c : bodies) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ClientRegisterPlugIn::SetUDPPortInReplyBody(c.body, 40000).Text().StdString(),
              c.expected);
  }
  const struct {
    const char* value;
    const char* expected;
  } headers[] = {
      {"123,1,52311,0", "123,1,40000,0"},
      {"123, 1 ,,52311", "123,1,40000"},
      {"123,1", "123,1"},
  };
  for (const auto& c : headers) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ClientRegisterPlugIn::SetUDPPortInComputerIDHeader(c.value, 40000).Text().StdString(),
              c.expected);
  }
}

}  // namespace
