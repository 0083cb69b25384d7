#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Data/EmptyDataReader.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/tests/HTTPClientTestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/PeerComputerIDCheck.h"
#include "Shared/Portable/Vantreel/Platform/DataProtection.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ParentComputerIDRecord.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HTTP/FixedRequesterPolicy.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The lines logged so far that hold the text.
std::vector<std::string> LinesWith(LogManagerRecording& log, const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : log.Messages()) {
    if (line.find(text) != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The parent is the fake, "Server1" "http://127.0.0.1:{port}", serving plain HTTP and TLS on one
// port with the test PKI's server certificate; the local client's key storage holds the test
// root as "__ClientCACertificate.crt" (and no client certificate). Requests are parent requests
// unless said otherwise; the requester runs on a fake clock.
class RelayHTTPRequesterTest : public testing::Test {
 protected:
  void SetUp() override {
    SetClient("StoragePath", "client", kMachineSettings, "DididaririRaderi", "GlobalOptions");
    std::filesystem::create_directories(scratch_.Path("client/KeyStorage"));
    WriteKeyStorageFile("__ClientCACertificate.crt", CertificatePEM(pki_.Root().certificate.Get()));
    Serve(pki_.Server());
    SetParent(server_.URL(""));
    server_.SetDefaultReply(FakeReply::Answer(200, "OK", "ok"));
  }

  static void SetClient(const char* variable, const std::string& value,
                        SettingStoreKind kind = kClientSettings,
                        const char* application = "VYDRelay",
                        const char* module = "HTTPRequester") {
    ASSERT_TRUE(WriteConfigurationString(kind, application, module, variable, value));
  }
  static void SetParent(const std::string& url) {
    SetClient("Server1", url, kUnderscoredClientSettings, "Relay", "Control");
  }
  void WriteKeyStorageFile(const std::string& name, const std::string& bytes) {
    WriteFile(scratch_.Path("client/KeyStorage/" + name), bytes);
  }
  void Serve(const CertificateAndKey& credentials) {
    server_.ServeTLS(credentials.certificate.Get(), credentials.key.Get());
  }

  std::unique_ptr<RelayHTTPRequester> MakeRequester() {
    return std::make_unique<RelayHTTPRequester>(policy_, policy_, stop_, clock_);
  }
  RelayHTTPRequester& Requester() {
    if (requester_ == nullptr) {
      requester_ = MakeRequester();
    }
    return *requester_;
  }
  HTTPResponse Get(const std::string& url, bool downstream = false,
                   const HTTPRequestOptions& options = HTTPRequestOptions(),
                   Interruptor* interruptor = nullptr) {
    HTTPResponse response;
    HTTPResponseMaker maker(response);
    Requester().Request("GET", CopiedUString<UTF8>(url), maker, EmptyDataReader::Instance(), 0,
                        HTTPHeaderMap(), interruptor, downstream, false, options);
    return response;
  }
  HTTPResponse GetParent(const std::string& path = "/x") { return Get(parent_ + path); }
  // The curl::Error code of a parent GET, or 0.
  std::int32_t ParentFailureCode() {
    try {
      GetParent();
    } catch (const curl::Error& failure) {
      return failure.Code();
    }
    return 0;
  }
  // Switches the requester to HTTPS with a 403 over plain HTTP.
  void AnswerForbidden() { AnswerForbiddenAt(server_.URL("/x")); }
  void AnswerForbiddenAt(const std::string& url) {
    server_.Enqueue(FakeReply::Answer(403, "Forbidden"));
    ASSERT_EQ(Get(url).StatusCode(), 403);
  }
  // Makes the parent the fake's "https" URL with the pool off: every parent request is a handshake
  // of its own over HTTPS, which no failure moves back to plain HTTP.
  void UseHTTPSParent() {
    SetClient("EnableParentConnectionPool", "0");
    requester_.reset();
    parent_ = server_.HTTPSURL("");
    SetParent(parent_);
  }
  FakeRequest LastRequest() { return server_.Requests().back(); }
  // The URL the parent's recorded ComputerID belongs to.
  std::string ParentKey() const { return "https://127.0.0.1:" + std::to_string(server_.Port()); }

  const TestPKI& pki_ = TestPKI::Instance();
  ScratchDirectory scratch_;
  FakeParentServer server_;
  FakeClock clock_;
  Event stop_;
  FixedRequesterPolicy policy_;
  std::unique_ptr<RelayHTTPRequester> requester_;
  // Where GetParent sends its requests.
  std::string parent_ = server_.URL("");
};

// A 403 reaches the caller and moves the parent to HTTPS; only an exact "false" over that
// verified connection moves it back.
TEST_F(RelayHTTPRequesterTest, ForbiddenSwitchesToHTTPSAndAVerifiedFalseSwitchesBack) {
  AnswerForbidden();
  EXPECT_FALSE(LastRequest().overTLS);

  server_.Enqueue(FakeReply::Answer(200, "OK", "", {"x-tarvok-authenticating: False"}));
  EXPECT_EQ(GetParent().StatusCode(), 200);
  EXPECT_TRUE(LastRequest().overTLS);
  EXPECT_EQ(LastRequest().RequestLine(), "GET /x HTTP/1.1");

  server_.Enqueue(FakeReply::Answer(200, "OK", "", {"x-tarvok-authenticating: false"}));
  GetParent();
  EXPECT_TRUE(LastRequest().overTLS);
  GetParent();
  EXPECT_FALSE(LastRequest().overTLS);
}

// The receiver sees the 403 after the switch was recorded, even when it raises on it.
TEST_F(RelayHTTPRequesterTest, ACallerThatRaisesOnForbiddenStillSwitches) {
  server_.Enqueue(FakeReply::Answer(403, "Forbidden"));
  EXPECT_THROW(Requester().SendPostForText(server_.URL("/post"), "body", HTTPHeaderMap(), nullptr,
                                           false, HTTPRequestOptions()),
               UnexpectedHTTPResponse);
  GetParent();
  EXPECT_TRUE(LastRequest().overTLS);
}

// Only a refusal about trust moves the parent to HTTPS: a 403 that says its relay authenticates
// nobody (the relay status of a relay the parent does not know as its child) reaches the caller
// and moves nothing, even on a road whose receiver raises on anything but 200; one that says
// "true", or nothing, switches, and the first switch is said once with its cause.
TEST_F(RelayHTTPRequesterTest, OnlyARefusalAboutTrustSwitchesToHTTPS) {
  const struct {
    const char* name;
    std::vector<std::string> fields;
    bool raisingCaller;
    bool switches;
  } cases[] = {
      {"NotAuthenticating", {"x-tarvok-authenticating: false"}, false, false},
      {"NotAuthenticatingOnARoadOf200Only", {"x-tarvok-authenticating: false"}, true, false},
      {"Authenticating", {"x-tarvok-authenticating: true"}, false, true},
      {"NothingSaid", {}, true, true},
  };
  LogManagerRecording log{kCriticalChannel};
  std::size_t saidBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requester_.reset();
    server_.Enqueue(FakeReply::Answer(403, "Forbidden", "", c.fields));
    if (c.raisingCaller) {
      EXPECT_THROW(Requester().SendPostForText(server_.URL("/relay-status?a=b"), "{}",
                                               HTTPHeaderMap(), nullptr, false,
                                               HTTPRequestOptions()),
                   UnexpectedHTTPResponse);
    } else {
      EXPECT_EQ(Get(server_.URL("/relay-status?a=b")).StatusCode(), 403);
    }
    GetParent();
    EXPECT_EQ(LastRequest().overTLS, c.switches);
    GetParent();
    const std::vector<std::string> said = LinesWith(log, "go over HTTPS");
    ASSERT_EQ(said.size(), saidBefore + (c.switches ? 1 : 0));
    if (c.switches) {
      EXPECT_THAT(said.back(), EndsWith("The parent relay at " + server_.URL("/relay-status") +
                                        " answered 403 Forbidden: requests to the parent relay "
                                        "go over HTTPS from now on"));
    }
    saidBefore = said.size();
  }
}

// A parent that an answer over plain HTTP moved to HTTPS, and that cannot be verified there, is
// said once with the file and the setting that would let the relay verify it, and the next
// request goes over plain HTTP again; a parent that still asks moves it again, said no second
// time. Without the CA file the line says where it goes. A relay that began on HTTPS stays there.
TEST_F(RelayHTTPRequesterTest, AParentThatCannotBeVerifiedAfterASwitchIsTriedOnPlainHTTPAgain) {
  LogManagerRecording log{kCriticalChannel};
  Serve(TestCertificateBuilder()
            .Subject({{13, "Other"}})
            .Serial(63)
            .Extension(85, "IP:127.0.0.1")
            .IssuedBy(pki_.Stranger())
            .Build());
  const std::string anchors = scratch_.Path("client/KeyStorage/__ClientCACertificate.crt");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    AnswerForbidden();
    EXPECT_EQ(ParentFailureCode(), 60);
    EXPECT_EQ(GetParent().StatusCode(), 200);
    EXPECT_FALSE(LastRequest().overTLS);
  }
  EXPECT_THAT(LinesWith(log, "go over HTTPS"), ElementsAre(HasSubstr("answered 403 Forbidden")));
  std::vector<std::string> unverified = LinesWith(log, "Cannot verify");
  ASSERT_EQ(unverified.size(), 1u);
  EXPECT_THAT(unverified[0], HasSubstr("Cannot verify the parent relay at " +
                                       server_.HTTPSURL("/x") + " (HTTP Error 60: "));
  EXPECT_THAT(unverified[0],
              EndsWith("its certificate \"Other\" was issued by \"Relay Test Stranger\", not by "
                       "the deployment's CA certificate in " +
                       anchors +
                       ": give the parent a certificate of that CA that names it, or set "
                       "_VYDRelay_HTTPRequester_AllowUnverifiedParentCertificate to 1 to skip "
                       "the check; requests to the parent relay go over HTTP again until it asks "
                       "for HTTPS"));

  std::filesystem::remove(anchors);
  requester_.reset();
  AnswerForbidden();
  EXPECT_EQ(ParentFailureCode(), 60);
  unverified = LinesWith(log, "Cannot verify");
  ASSERT_EQ(unverified.size(), 2u);
  EXPECT_THAT(unverified[1], HasSubstr("its certificate \"Other\" was issued by \"Relay Test "
                                       "Stranger\", and without the deployment's CA certificate "
                                       "in " +
                                       anchors +
                                       " (a key exchange puts it there) it is checked against the "
                                       "system's certificates; put that file there, or set"));

  WriteKeyStorageFile("__ClientCACertificate.crt", CertificatePEM(pki_.Root().certificate.Get()));
  WriteKeyStorageFile("__ClientCertificate.crt", CertificatePEM(pki_.Client().certificate.Get()));
  const ByteVector key = ProtectData(PrivateKeyPEM(pki_.Client().key.Get()));
  WriteKeyStorageFile("__EncryptedClientKey.pvk", std::string(key.begin(), key.end()));
  requester_.reset();
  EXPECT_EQ(ParentFailureCode(), 60);
  EXPECT_EQ(ParentFailureCode(), 60);
  unverified = LinesWith(log, "Cannot verify");
  ASSERT_EQ(unverified.size(), 3u);
  EXPECT_THAT(unverified[2], Not(HasSubstr("go over HTTP again")));
}

// A parent that asked for HTTPS over plain HTTP and that HTTPS cannot reach does not hold the relay
// on a road that cannot work: no TLS at its port (a proxy's 403, say), or a port that holds the
// TLS hello until the connection times out. After the failed exchange the next request goes over
// plain HTTP again, said once with the way back.
TEST_F(RelayHTTPRequesterTest, AParentThatHTTPSCannotReachAfterASwitchIsTriedOnPlainHTTPAgain) {
  SetClient("TimeoutSeconds", "1", kClientSettings, "HTTPRequestSender", "Connect");
  const struct {
    const char* name;
    bool holdsTheHello;
    std::int32_t code;
  } cases[] = {
      {"NoTLSAtThePort", false, 35},
      {"APortThatHoldsTheHello", true, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogManagerRecording log{kCriticalChannel};
    requester_.reset();
    FakeParentServer plain;
    plain.SetDefaultReply(FakeReply::Answer(200, "OK", "ok"));
    if (c.holdsTheHello) {
      plain.ServeTLS(pki_.Server().certificate.Get(), pki_.Server().key.Get());
      plain.HoldTLSHellos();
    }
    parent_ = plain.URL("");
    SetParent(parent_);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      plain.Enqueue(FakeReply::Answer(403, "Forbidden"));
      ASSERT_EQ(GetParent().StatusCode(), 403);
      EXPECT_EQ(ParentFailureCode(), c.code);
      EXPECT_EQ(GetParent().StatusCode(), 200);
      EXPECT_FALSE(plain.Requests().back().overTLS);
    }
    const std::vector<std::string> said = LinesWith(log, "go over HTTP again");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_THAT(said[0], HasSubstr("HTTPS to the parent relay at " + plain.HTTPSURL("/x") +
                                   " failed (HTTP Error " + std::to_string(c.code) + ": "));
    EXPECT_THAT(said[0], EndsWith("); requests to the parent relay go over HTTP again until it "
                                  "asks for HTTPS"));
  }
}

// A redirect from HTTPS is followed only to HTTPS, also on a road not held to its origin (here
// down the tree): one to plain HTTP fails the exchange before anything reaches that host, also when
// an earlier redirect led into HTTPS.
TEST_F(RelayHTTPRequesterTest, ARedirectOutOfHTTPSIsNotFollowed) {
  FakeParentServer plain;
  plain.SetDefaultReply(FakeReply::Answer(200, "OK", "taken"));
  const std::string shown = plain.URL("/in-the-clear");
  const struct {
    const char* name;
    std::string url;
    std::vector<FakeReply> redirects;
    bool followed;
  } cases[] = {
      {"HTTPSToHTTP",
       server_.HTTPSURL("/x"),
       {FakeReply::Redirect(307, plain.URL("/in-the-clear?ComputerID=5#f"))},
       false},
      {"HTTPSToHTTPIgnoringLetterCase",
       server_.HTTPSURL("/x"),
       {FakeReply::Redirect(302, "  HTTP:" + plain.URL("/in-the-clear").substr(5))},
       false},
      // As HTTP/2 answers and many proxies spell the field.
      {"HTTPSToHTTPInALowerCaseField",
       server_.HTTPSURL("/x"),
       {FakeReply::Answer(302, "Found", "", {"location: " + plain.URL("/in-the-clear")})},
       false},
      {"HTTPIntoHTTPSAndOut",
       server_.URL("/x"),
       {FakeReply::Redirect(307, server_.HTTPSURL("/y")),
        FakeReply::Redirect(308, plain.URL("/in-the-clear"))},
       false},
      {"HTTPSToHTTPS",
       server_.HTTPSURL("/x"),
       {FakeReply::Redirect(307, server_.HTTPSURL("/y"))},
       true},
      {"HTTPSToARelativePath", server_.HTTPSURL("/x"), {FakeReply::Redirect(307, "/y")}, true},
      {"HTTPToHTTP", server_.URL("/x"), {FakeReply::Redirect(307, plain.URL("/y"))}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = plain.Requests().size();
    for (const FakeReply& redirect : c.redirects) {
      server_.Enqueue(redirect);
    }
    HTTPResponse response;
    HTTPResponseMaker maker(response);
    ConstDataReader body{UText<UTF8>("a report batch")};
    // The key storage's root verifies the fake wherever a redirect leads into HTTPS.
    HTTPRequestOptions anchored;
    anchored.caFile = scratch_.Location("client/KeyStorage/__ClientCACertificate.crt");
    try {
      Requester().Request("POST", CopiedUString<UTF8>(c.url), maker, body, 14, HTTPHeaderMap(),
                          nullptr, true, false, anchored);
      EXPECT_TRUE(c.followed);
      EXPECT_EQ(response.StatusCode(), 200);
    } catch (const curl::Error& failure) {
      EXPECT_FALSE(c.followed) << failure.what();
      EXPECT_EQ(failure.Code(), 1);
      EXPECT_EQ(
          std::string(failure.what()),
          "HTTP Error 1: Unsupported protocol: the redirect from HTTPS to " +
              (std::string(c.name) == "HTTPSToHTTPIgnoringLetterCase" ? "HTTP:" + shown.substr(5)
                                                                      : shown) +
              " was not followed");
      EXPECT_EQ(plain.Requests().size(), before);
    }
  }
}

// A road to the parent stays with it: a redirect within the parent's origin is followed, one to
// another host or port is not (nothing reaches it) and is said once, with the location and the
// setting that names the parent; a URL that no parent setting names follows redirects anywhere.
TEST_F(RelayHTTPRequesterTest, AParentRoadFollowsRedirectsOnlyWithinTheParentsOrigin) {
  LogManagerRecording log{kCriticalChannel};
  FakeParentServer third;
  third.SetDefaultReply(FakeReply::Answer(200, "OK", "taken elsewhere"));
  server_.Enqueue(FakeReply::Redirect(307, "/moved"));
  EXPECT_EQ(GetParent().Body(), "ok");
  EXPECT_EQ(LastRequest().RequestLine(), "GET /moved HTTP/1.1");

  for (int round = 0; round < 3; ++round) {
    server_.Enqueue(
        FakeReply::Answer(308, "Permanent Redirect", "", {"location: " + third.URL("/x")}));
    EXPECT_EQ(ParentFailureCode(), 1);
  }
  EXPECT_EQ(third.Requests().size(), 0u);
  const std::vector<std::string> said = LinesWith(log, "the redirect to");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], EndsWith("Exchange with the parent relay at " + server_.URL("/x") +
                                " failed: HTTP Error 1: Unsupported protocol: the redirect to " +
                                third.URL("/x") + " leaves the origin " + server_.URL("") +
                                " and was not followed (setting __Relay_Control_Server1)"));

  // A download's own server, up the tree but no parent's.
  third.Enqueue(FakeReply::Redirect(302, server_.URL("/y")));
  EXPECT_EQ(Get(third.URL("/file")).Body(), "ok");

  // From HTTPS to another HTTPS host (here another name of it): not followed either.
  UseHTTPSParent();
  const std::size_t before = server_.Requests().size();
  server_.Enqueue(FakeReply::Redirect(
      302, "https://localhost:" + std::to_string(server_.Port()) + "/elsewhere"));
  EXPECT_EQ(ParentFailureCode(), 1);
  EXPECT_EQ(server_.Requests().size(), before + 1);
}

// A caller that judges the parent's answers itself (the report forwarders) says them itself: a
// refusal of the content (400) or of the road (404), or a request to slow down (429, 503), to its
// requests gives no line of the requester's, while the same answer to another caller is said once;
// a failure of the parent (500) is the requester's to say for every caller.
TEST_F(RelayHTTPRequesterTest, AnAnswerThatTheCallerJudgesIsLeftToItToSay) {
  struct Case {
    std::int32_t status;
    const char* reason;
    bool judged;
  };
  const Case cases[] = {{400, "Bad Request", true},
                        {404, "Not Found", true},
                        {429, "Too Many Requests", true},
                        {503, "Service Unavailable", true},
                        {500, "Internal Server Error", false}};
  LogManagerRecording log{kCriticalChannel};
  HTTPRequestOptions judged;
  judged.callerJudgesRefusals = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string words = "answered " + std::to_string(c.status);
    const std::string path = "/post" + std::to_string(c.status);
    for (int round = 0; round < 2; ++round) {
      server_.Enqueue(FakeReply::Answer(c.status, c.reason));
      EXPECT_THROW(Requester().SendPostForText(server_.URL(path), "body", HTTPHeaderMap(), nullptr,
                                               false, judged),
                   UnexpectedHTTPResponse);
    }
    EXPECT_EQ(LinesWith(log, words).size(), c.judged ? 0u : 1u);
    server_.Enqueue(FakeReply::Answer(c.status, c.reason));
    EXPECT_THROW(Requester().SendPostForText(server_.URL(path), "body", HTTPHeaderMap(), nullptr,
                                             false, HTTPRequestOptions()),
                 UnexpectedHTTPResponse);
    EXPECT_EQ(LinesWith(log, words).size(), 1u);
  }
}

// The parent's chain is checked against the key storage's CA certificate and its host where the
// certificate names hosts; another CA's certificate ends the request before anything is sent.
TEST_F(RelayHTTPRequesterTest, TheParentsCertificateIsVerifiedAgainstTheClientCA) {
  UseHTTPSParent();
  Serve(TestCertificateBuilder()
            .Subject({{13, "127.0.0.1"}})
            .Serial(60)
            .Extension(85, "IP:127.0.0.1")
            .IssuedBy(pki_.Stranger())
            .Build());
  EXPECT_EQ(ParentFailureCode(), 60);
  EXPECT_EQ(server_.Requests().size(), 0u);

  // A certificate that names no host, no server and no computer does not identify the parent.
  Serve(TestCertificateBuilder()
            .Subject({{13, "Parent Relay"}})
            .Serial(61)
            .IssuedBy(pki_.Root())
            .Build());
  EXPECT_EQ(ParentFailureCode(), 60);
  EXPECT_EQ(server_.Requests().size(), 0u);

  // Another host named by the certificate fails the host check.
  Serve(TestCertificateBuilder()
            .Subject({{13, "elsewhere"}})
            .Serial(62)
            .Extension(85, "DNS:elsewhere.example")
            .IssuedBy(pki_.Root())
            .Build());
  EXPECT_EQ(ParentFailureCode(), 60);
}

// The line about a parent that cannot be verified gives the remedy that can work for the
// certificate it showed: for one it made for itself naming no host (the self-signed "Tarvok
// Server" of a relay without a certificate of its own) no trust anchor can work, so the setting
// and a certificate of its own; for a self-signed one that names it, trusting it (which then
// works); for another host's, another CA's or an expired one, what the parent needs.
TEST_F(RelayHTTPRequesterTest, TheUnverifiedParentLineGivesTheRemedyForTheCertificateItMet) {
  const std::string anchors = scratch_.Path("client/KeyStorage/__ClientCACertificate.crt");
  const std::string skip =
      "set _VYDRelay_HTTPRequester_AllowUnverifiedParentCertificate to 1 to skip the check";
  const auto built = [](TestCertificateBuilder& builder) { return builder.Build(); };
  TestCertificateBuilder madeForItself;
  madeForItself.Subject({{13, "Tarvok Server"}}).Serial(80);
  TestCertificateBuilder selfSignedNamingIt;
  selfSignedNamingIt.Subject({{13, "Own"}}).Serial(81).Extension(85, "IP:127.0.0.1");
  TestCertificateBuilder anotherCA;
  anotherCA.Subject({{13, "Other"}})
      .Serial(82)
      .Extension(85, "IP:127.0.0.1")
      .IssuedBy(pki_.Stranger());
  TestCertificateBuilder anotherHost;
  anotherHost.Subject({{13, "Elsewhere"}})
      .Serial(83)
      .Extension(85, "DNS:elsewhere.example")
      .IssuedBy(pki_.Root());
  TestCertificateBuilder expired;
  expired.Subject({{13, "Old"}})
      .Serial(84)
      .Extension(85, "IP:127.0.0.1")
      .Expired()
      .IssuedBy(pki_.Root());
  const struct {
    const char* name;
    CertificateAndKey leaf;
    std::string remedy;
    // The line must not give this remedy, which cannot work for that certificate.
    std::string not_;
  } cases[] = {
      {"MadeForItself", built(madeForItself),
       "its certificate \"Tarvok Server\" is one the parent made for itself (self-signed, naming "
       "no host), which no trust anchor makes the parent's: " +
           skip +
           ", or give the parent a certificate of its own (its "
           "_VYDRelay_HTTPServer_SSLCertificateFilePath) that names 127.0.0.1, issued by the "
           "deployment's CA (" +
           anchors + ")",
       "must chain to"},
      {"SelfSignedNamingIt", built(selfSignedNamingIt),
       "its certificate \"Own\" is self-signed: trust the parent's own certificate by adding it "
       "to " +
           anchors + " after the CA certificate there, or " + skip,
       "must chain to"},
      {"AnotherCA", built(anotherCA),
       "its certificate \"Other\" was issued by \"Relay Test Stranger\", not by the deployment's "
       "CA certificate in " +
           anchors + ": give the parent a certificate of that CA that names it, or " + skip,
       "self-signed"},
      {"AnotherHost", built(anotherHost),
       "its certificate \"Elsewhere\" does not name 127.0.0.1: give the parent a certificate "
       "that names it, or name the parent by a host its certificate names, or " +
           skip,
       "must chain to"},
      {"Expired", built(expired),
       "its certificate \"Old\" has expired: give the parent a new one, or " + skip,
       "must chain to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogManagerRecording log{kCriticalChannel};
    UseHTTPSParent();
    Serve(c.leaf);
    EXPECT_EQ(ParentFailureCode(), 60);
    const std::vector<std::string> said = LinesWith(log, "Cannot verify");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_THAT(said[0], HasSubstr("Cannot verify the parent relay at " + server_.HTTPSURL("/x") +
                                   " (HTTP Error 60: "));
    EXPECT_THAT(said[0], EndsWith("): " + c.remedy));
    EXPECT_THAT(said[0], Not(HasSubstr(c.not_)));
  }
  // The remedy given for a self-signed certificate that names the parent works.
  WriteKeyStorageFile("__ClientCACertificate.crt",
                      CertificatePEM(pki_.Root().certificate.Get()) +
                          CertificatePEM(cases[1].leaf.certificate.Get()));
  Serve(cases[1].leaf);
  EXPECT_EQ(GetParent().StatusCode(), 200);
}

// A remedy applied that did not take is said: once the trust-anchor file or the parent's
// certificate changed and the parent still cannot be verified, once for each change.
TEST_F(RelayHTTPRequesterTest, AParentStillUnverifiedAfterItsRemedyIsSaidAgain) {
  LogManagerRecording log{kCriticalChannel};
  const std::string anchors = scratch_.Path("client/KeyStorage/__ClientCACertificate.crt");
  UseHTTPSParent();
  const CertificateAndKey tarvok =
      TestCertificateBuilder().Subject({{13, "Tarvok Server"}}).Serial(90).Build();
  Serve(tarvok);
  EXPECT_EQ(ParentFailureCode(), 60);
  EXPECT_EQ(ParentFailureCode(), 60);
  EXPECT_EQ(LinesWith(log, "verify the parent relay").size(), 1u);

  // Trusting the parent's own certificate cannot make a certificate that names no host the
  // parent's.
  WriteKeyStorageFile("__ClientCACertificate.crt", CertificatePEM(pki_.Root().certificate.Get()) +
                                                       CertificatePEM(tarvok.certificate.Get()));
  EXPECT_EQ(ParentFailureCode(), 60);
  EXPECT_EQ(ParentFailureCode(), 60);
  std::vector<std::string> said = LinesWith(log, "verify the parent relay");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_THAT(said[1],
              HasSubstr("Still cannot verify the parent relay at " + server_.HTTPSURL("/x") +
                        " after " + anchors + " changed (HTTP Error 60: "));
  EXPECT_THAT(said[1], HasSubstr("is one the parent made for itself"));

  // The parent's new certificate names another host.
  Serve(TestCertificateBuilder()
            .Subject({{13, "Elsewhere"}})
            .Serial(91)
            .Extension(85, "DNS:elsewhere.example")
            .IssuedBy(pki_.Root())
            .Build());
  EXPECT_EQ(ParentFailureCode(), 60);
  EXPECT_EQ(ParentFailureCode(), 60);
  said = LinesWith(log, "verify the parent relay");
  ASSERT_EQ(said.size(), 3u);
  EXPECT_THAT(said[2], HasSubstr(" after the parent's certificate changed ("));
  EXPECT_THAT(said[2], HasSubstr("does not name 127.0.0.1"));

  // A parent that shows ever new certificates is said for the first few of them only.
  for (std::int64_t serial = 92; serial < 98; ++serial) {
    Serve(TestCertificateBuilder().Subject({{13, "Tarvok Server"}}).Serial(serial).Build());
    EXPECT_EQ(ParentFailureCode(), 60);
  }
  EXPECT_EQ(LinesWith(log, "verify the parent relay").size(),
            1 + 1 + ParentAuthenticationSwitch::kCertificatesSaid - 1);
}

// The client CA issues the computers' certificates too: the parent's certificate must name the
// parent's host (subjectAltName, or "Server:"), or be the certificate of the computer first met as
// the parent at its URL. (Without the pool each case is a handshake.)
TEST_F(RelayHTTPRequesterTest, TheParentIsKnownByItsHostOrByTheComputerFirstMetThere) {
  LogManagerRecording log{kCriticalChannel};
  UseHTTPSParent();
  const CertificateAndKey& clientCA = pki_.ClientCA();
  const auto withServer = [&](const std::string& server, std::int64_t serial) {
    return TestCertificateBuilder()
        .Subject({{13, "Parent Server"}, {kNameNID, "ComputerID:9"}, {kNameNID, server}})
        .Serial(serial)
        .IssuedBy(clientCA)
        .Build();
  };
  const CertificateAndKey namesHost = withServer("Server:127.0.0.1", 70);
  const CertificateAndKey namesAnother = withServer("Server:elsewhere", 71);
  const CertificateAndKey first = TestComputerCertificate("Parent", 5678, 72, clientCA);
  const CertificateAndKey renewed = TestComputerCertificate("Parent", 5678, 73, clientCA);
  const CertificateAndKey stolen = TestComputerCertificate("Stolen", 4321, 74, clientCA);
  const struct {
    const char* name;
    const CertificateAndKey& leaf;
    std::int32_t failure;
    std::optional<std::uint64_t> recorded;  // afterwards
  } cases[] = {
      {"NamesTheHost", pki_.Server(), 0, std::nullopt},
      {"ItsServerIsTheHost", namesHost, 0, std::nullopt},
      {"ItsServerIsAnother", namesAnother, 60, std::nullopt},
      {"ClientAuthOnly", pki_.Computer(), 60, std::nullopt},
      {"FirstComputerMet", first, 0, 5678},
      {"TheSameComputerRenewed", renewed, 0, 5678},
      {"AnotherComputer", stolen, 60, 5678},
      {"ItsServerIsTheHostStill", namesHost, 0, 5678},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ServeTLS(c.leaf.certificate.Get(), c.leaf.key.Get(), {clientCA.certificate.Get()});
    EXPECT_EQ(ParentFailureCode(), c.failure);
    EXPECT_EQ(RecordedParentComputerID(ParentKey()), c.recorded);
  }
  const std::string at = " as the parent relay at " + ParentKey();
  EXPECT_THAT(log.Messages(), Contains(EndsWith("Recorded ComputerID 5678" + at)));
  EXPECT_THAT(log.Messages(),
              Contains(EndsWith("Refused the certificate of the parent relay at " + ParentKey() +
                                ": it names ComputerID 4321, while the parent recorded for that "
                                "URL is ComputerID 5678")));

  // A request down the tree is judged by its own rules and records nothing.
  server_.ServeTLS(stolen.certificate.Get(), stolen.key.Get(), {clientCA.certificate.Get()});
  EXPECT_EQ(Get(server_.HTTPSURL("/child"), true).StatusCode(), 200);
  EXPECT_EQ(RecordedParentComputerID(ParentKey()), 5678u);
}

// "Server:" is compared with the URL's host ignoring ASCII case.
TEST_F(RelayHTTPRequesterTest, AParentsServerNameIgnoresLetterCase) {
  SetParent("http://LocalHost:" + std::to_string(server_.Port()));
  AnswerForbiddenAt("http://LocalHost:" + std::to_string(server_.Port()) + "/x");
  Serve(TestCertificateBuilder()
            .Subject({{13, "Parent Server"}, {kNameNID, "Server:localHOST"}})
            .Serial(77)
            .IssuedBy(pki_.Root())
            .Build());
  EXPECT_EQ(Get("http://LocalHost:" + std::to_string(server_.Port()) + "/x").StatusCode(), 200);
  EXPECT_TRUE(LastRequest().overTLS);
}

// The record belongs to its parent URL: another parent is met anew and recorded there, and the
// first parent's record stays for a switch back.
TEST_F(RelayHTTPRequesterTest, ARecordHoldsForItsParentURLAlone) {
  AnswerForbidden();
  const CertificateAndKey first = TestComputerCertificate("Parent", 5678, 78, pki_.ClientCA());
  server_.ServeTLS(first.certificate.Get(), first.key.Get(), {pki_.ClientCA().certificate.Get()});
  EXPECT_EQ(ParentFailureCode(), 0);

  FakeParentServer next;
  const CertificateAndKey second = TestComputerCertificate("Next", 8765, 79, pki_.ClientCA());
  next.ServeTLS(second.certificate.Get(), second.key.Get(), {pki_.ClientCA().certificate.Get()});
  next.SetDefaultReply(FakeReply::Answer(200, "OK", "next"));
  SetParent(next.URL(""));
  EXPECT_EQ(Get(next.URL("/x")).Body(), "next");
  EXPECT_EQ(RecordedParentComputerID("https://127.0.0.1:" + std::to_string(next.Port())), 8765u);
  EXPECT_EQ(RecordedParentComputerID(ParentKey()), 5678u);
}

// Without the CA file the system's store is the anchor, which knows nothing of the test root.
TEST_F(RelayHTTPRequesterTest, WithoutTheClientCAFileTheSystemStoreIsTheAnchor) {
  AnswerForbidden();
  std::filesystem::remove(scratch_.Path("client/KeyStorage/__ClientCACertificate.crt"));
  EXPECT_EQ(ParentFailureCode(), 60);
}

// A relay that presents the legacy pair trusts the legacy pair's CA certificate, once both legacy
// files are there.
TEST_F(RelayHTTPRequesterTest, TheLegacyPairBringsItsOwnTrustAnchor) {
  policy_.useCurrentClientCertificate = false;
  UseHTTPSParent();
  Serve(TestCertificateBuilder()
            .Subject({{13, "Legacy Parent"}})
            .Serial(80)
            .Extension(85, "IP:127.0.0.1")
            .IssuedBy(pki_.Stranger())
            .Build());
  WriteKeyStorageFile("__ClientCACertLegacy.crt",
                      CertificatePEM(pki_.Stranger().certificate.Get()));
  EXPECT_EQ(ParentFailureCode(), 60);
  WriteKeyStorageFile("__ClientCertLegacy.crt", CertificatePEM(pki_.Client().certificate.Get()));
  EXPECT_EQ(ParentFailureCode(), 0);
  policy_.useCurrentClientCertificate = true;
  EXPECT_EQ(ParentFailureCode(), 60);
}

// The setting lets parent requests skip both checks, says so once, and an unverified answer never
// moves the relay back to plain HTTP.
TEST_F(RelayHTTPRequesterTest, AllowUnverifiedParentCertificateSkipsTheChecksAndNeverSwitchesBack) {
  LogManagerRecording log{kCriticalChannel};
  AnswerForbidden();
  Serve(pki_.Stranger());
  SetClient("AllowUnverifiedParentCertificate", "1");
  server_.SetDefaultReply(FakeReply::Answer(200, "OK", "", {"x-tarvok-authenticating: false"}));
  EXPECT_EQ(GetParent().StatusCode(), 200);
  EXPECT_EQ(GetParent().StatusCode(), 200);
  EXPECT_TRUE(LastRequest().overTLS);
  // Indented by the request's timing scope.
  EXPECT_THAT(LinesWith(log, "verification is disabled"),
              ElementsAre(EndsWith("Parent certificate verification is disabled by "
                                   "_VYDRelay_HTTPRequester_AllowUnverifiedParentCertificate")));

  // Other servers are still verified.
  EXPECT_THROW(Get(server_.HTTPSURL("/child"), true), curl::Error);
}

// Only a connection the requester verified under its own anchors records the parent: with the
// setting, with the chain check turned off, under a caller's CA file or verification function,
// a computer's certificate is met but never recorded.
TEST_F(RelayHTTPRequesterTest, AParentIsRecordedOnlyFromAConnectionTheRequesterVerified) {
  AnswerForbidden();
  const CertificateAndKey& clientCA = pki_.ClientCA();
  server_.ServeTLS(pki_.ManagedComputer().certificate.Get(), pki_.ManagedComputer().key.Get(),
                   {clientCA.certificate.Get()});
  WriteFile(scratch_.Path("root.pem"), CertificatePEM(pki_.Root().certificate.Get()));
  PeerComputerIDCheck anyComputer{5678, false};
  const struct {
    const char* name;
    std::function<void(HTTPRequestOptions&)> set;
    std::int32_t failure;
  } cases[] = {
      {"Setting", [](HTTPRequestOptions&) { SetClient("AllowUnverifiedParentCertificate", "1"); },
       0},
      {"NoChainCheck", [](HTTPRequestOptions& options) { options.verifyPeer = false; }, 0},
      {"CallersCAFile",
       [&](HTTPRequestOptions& options) { options.caFile = scratch_.Location("root.pem"); }, 60},
      {"CallersFunction",
       [&](HTTPRequestOptions& options) {
         options.verifyFunction = &VerifyPeerComputerID;
         options.verifyArgument = &anyComputer;
       },
       60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetClient("AllowUnverifiedParentCertificate", "0");
    HTTPRequestOptions options;
    c.set(options);
    std::int32_t failure = 0;
    try {
      Get(server_.URL("/x"), false, options);
    } catch (const curl::Error& error) {
      failure = error.Code();
    }
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(RecordedParentComputerID(ParentKey()), std::nullopt);
  }
}

// A caller that turns off the chain check alone gets its answer from a server nobody verified:
// its "false" never moves the relay back to plain HTTP.
TEST_F(RelayHTTPRequesterTest, AnAnswerOverAnUncheckedChainNeverSwitchesBack) {
  AnswerForbidden();
  Serve(pki_.Stranger());
  server_.SetDefaultReply(FakeReply::Answer(200, "OK", "", {"x-tarvok-authenticating: false"}));
  HTTPRequestOptions unchecked;
  unchecked.verifyPeer = false;
  EXPECT_EQ(Get(server_.URL("/x"), false, unchecked).StatusCode(), 200);
  EXPECT_TRUE(LastRequest().overTLS);
  Serve(pki_.Server());
  EXPECT_EQ(GetParent().StatusCode(), 200);
  EXPECT_TRUE(LastRequest().overTLS);
}

// With the current client certificate files a relay starts on HTTPS and presents its certificate
// with its CA certificate as chain.
TEST_F(RelayHTTPRequesterTest, CurrentClientCredentialsStartOnHTTPSAndArePresented) {
  WriteKeyStorageFile("__ClientCertificate.crt", CertificatePEM(pki_.Client().certificate.Get()));
  const ByteVector key = ProtectData(PrivateKeyPEM(pki_.Client().key.Get()));
  WriteKeyStorageFile("__EncryptedClientKey.pvk", std::string(key.begin(), key.end()));
  server_.RequestClientCertificates();
  GetParent();
  EXPECT_TRUE(LastRequest().overTLS);
  EXPECT_THAT(LastRequest().clientCertificateNames,
              ElementsAre("Relay Test Client", "Relay Test Root"));
}

// With the timing and "audit-ssl" channels on, neither the password of a URL's user information
// nor a secret parameter reaches the log, over plain HTTP or HTTPS.
TEST_F(RelayHTTPRequesterTest, TheURLsSecretsNeverReachTheLog) {
  LogManagerRecording log{kTimingChannel, kAuditSSLChannel, kDebugChannel, kCriticalChannel};
  const std::string parent = "http://user:s3cret@127.0.0.1:" + std::to_string(server_.Port());
  SetParent(parent);
  server_.Enqueue(FakeReply::Answer(403, "Forbidden"));
  EXPECT_EQ(Get(parent + "/x?UserPassword=p4ss").StatusCode(), 403);
  EXPECT_EQ(Get(parent + "/x?UserPassword=p4ss").StatusCode(), 200);
  EXPECT_TRUE(LastRequest().overTLS);
  const std::vector<std::string> lines = log.Messages();
  EXPECT_THAT(lines, Contains(HasSubstr("Entering GET http://user:XXXXX@127.0.0.1:")));
  EXPECT_THAT(lines, Contains(HasSubstr("Enabling Host verification for connection with url "
                                        "https://user:XXXXX@127.0.0.1:")));
  EXPECT_THAT(lines, Each(Not(AnyOf(HasSubstr("s3cret"), HasSubstr("p4ss")))));
}

// Pooled parent requests carry the relay's own agent; everything else the agent of the setting,
// read for every request, and a connection of its own.
TEST_F(RelayHTTPRequesterTest, UserAgentsAndConnectionsByKindOfRequest) {
  GetParent();
  EXPECT_EQ(LastRequest().Field("User-Agent"), "VYDRelay 9.7.3.12");
  Get(server_.URL("/child"), true);
  EXPECT_EQ(LastRequest().Field("User-Agent"), "Tarvok 9.7.3.12");
  Get("http://localhost:" + std::to_string(server_.Port()) + "/other");
  EXPECT_EQ(LastRequest().Field("User-Agent"), "Tarvok 9.7.3.12");
  SetClient("UserAgentOverride", "Custom 1", kClientSettings, "GatherService", "ForwardGet");
  Get(server_.URL("/child"), true);
  EXPECT_EQ(LastRequest().Field("User-Agent"), "Custom 1");
  GetParent();
  EXPECT_EQ(LastRequest().Field("User-Agent"), "VYDRelay 9.7.3.12");

  const std::vector<FakeRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4].connection, requests[0].connection);
  EXPECT_EQ(server_.ConnectionCount(), 4);
  EXPECT_EQ(Requester().PooledConnectionCountForTest(), 1u);
}

// A request down the tree is no parent request, whatever its URL: its 403 changes nothing.
TEST_F(RelayHTTPRequesterTest, ADownstreamRequestNeverChangesTheState) {
  server_.Enqueue(FakeReply::Answer(403, "Forbidden"));
  EXPECT_EQ(Get(server_.URL("/child"), true).StatusCode(), 403);
  GetParent();
  EXPECT_FALSE(LastRequest().overTLS);
}

TEST_F(RelayHTTPRequesterTest, ParentRecognitionComparesSchemeAndDecodedAuthorityOnly) {
  const struct {
    const char* parent;
    const char* url;
    bool isParent;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x?y", true},
      {"http://127.0.0.1:8080/cgi-bin/a", "http://127.0.0.1:8080/other", true},
      {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080/x", false},
      {"http://127.0.0.%31:8080", "http://127.0.0.1:8080/x", true},
      {"http://127.0.0.1:8080", "http://127.0.0.%31:808%30/x", true},
      {"http://127.0.0.1:8080", "https://127.0.0.1:8080/x", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/x", false},
      {"http://127.0.0.1:8080", "http://localhost:8080/x", false},
      {"http://127.0.0.1:8080", "/x", false},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", false},
      {"", "http://127.0.0.1:8080/x", false},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + " / " + c.url);
    SetParent(c.parent);
    EXPECT_EQ(RelayHTTPRequester::IsParentServerURL(c.url), c.isParent);
  }
}

// The pool keeps one connection per idle parent request and closes it only after more than the
// clean-up interval (read at each clean-up) without use.
TEST_F(RelayHTTPRequesterTest, ThePoolReusesAConnectionUntilItIdlesPastTheInterval) {
  GetParent();
  GetParent();
  EXPECT_EQ(server_.ConnectionCount(), 1);

  clock_.Advance(60 * kMicrosecondsPerSecond);
  Requester().GarbageCollectParentConnections();
  EXPECT_EQ(Requester().PooledConnectionCountForTest(), 1u);
  GetParent();
  EXPECT_EQ(server_.ConnectionCount(), 1);

  clock_.Advance(60 * kMicrosecondsPerSecond + 1);
  Requester().GarbageCollectParentConnections();
  EXPECT_EQ(Requester().PooledConnectionCountForTest(), 0u);
  EXPECT_TRUE(server_.WaitUntilIdle());

  GetParent();
  SetClient("ParentConnectionCleanupIntervalSeconds", "5");
  clock_.Advance(5 * kMicrosecondsPerSecond + 1);
  Requester().GarbageCollectParentConnections();
  EXPECT_EQ(Requester().PooledConnectionCountForTest(), 0u);
}

// A failed request's connection is never pooled; nor, with dynamic throttling, any connection,
// whose requests still carry the relay's agent.
TEST_F(RelayHTTPRequesterTest, FailedAndDynamicallyThrottledRequestsLeaveThePoolEmpty) {
  FakeReply reset = FakeReply::Answer(200, "OK", std::string(1000, 'x'));
  reset.resetAfter = 100;
  server_.Enqueue(reset);
  EXPECT_THROW(GetParent(), curl::Error);
  EXPECT_EQ(Requester().PooledConnectionCountForTest(), 0u);

  policy_.throttle.dynamic = DynamicThrottleOptions(true, 1000, 10, 250);
  for (int i = 0; i < 3; ++i) {
    GetParent();
  }
  EXPECT_EQ(Requester().PooledConnectionCountForTest(), 0u);
  EXPECT_EQ(server_.ConnectionCount(), 4);
  EXPECT_EQ(LastRequest().Field("x-vyd-dynamic-percentage"), "100");
  EXPECT_EQ(LastRequest().Field("User-Agent"), "VYDRelay 9.7.3.12");
}

// Every road up the tree carries the relay's own agent, pooled or not: a parent on this machine
// tells a child relay's registrations from its own agent's by it. Requests down the tree do not.
TEST_F(RelayHTTPRequesterTest, EveryRoadUpTheTreeCarriesTheRelaysAgent) {
  const std::string registration = "http://localhost:" + std::to_string(server_.Port()) +
                                   "/cgi-bin/qzenterprise/clientregister.exe";
  SetClient("ParentRelayURL", registration, kClientSettings, "Dazovevari Ruruvo", "ClientRegister");
  Get(registration + "?RequestType=RegisterMe");
  EXPECT_EQ(LastRequest().Field("User-Agent"), "VYDRelay 9.7.3.12");
  Get(registration, true);
  EXPECT_EQ(LastRequest().Field("User-Agent"), "Tarvok 9.7.3.12");
}

// Through a proxy (the fake): pooled parent requests keep their connection; with the pool off
// every request has a connection of its own that it asks to close, and no clean-up is scheduled.
TEST_F(RelayHTTPRequesterTest, WithThePoolOffEveryRequestHasItsOwnConnection) {
  SetClient("ProxyServer", "127.0.0.1", kClientSettings, "Dazovevari Ruruvo", "ClientRegister");
  SetClient("ProxyPort", std::to_string(server_.Port()), kClientSettings, "Dazovevari Ruruvo",
            "ClientRegister");
  SetParent("http://parent.example");
  for (const bool pooling : {true, false}) {
    SCOPED_TRACE(pooling ? "pooling" : "no pooling");
    SetClient("EnableParentConnectionPool", pooling ? "1" : "0");
    const std::unique_ptr<RelayHTTPRequester> requester = MakeRequester();
    TaskScheduler scheduler(clock_);
    requester->ScheduleConnectionCleanup(scheduler);
    scheduler.Start();
    EXPECT_EQ(scheduler.ThreadCountForTest(), pooling ? 1u : 0u);
    scheduler.Stop();

    const int connectionsBefore = server_.ConnectionCount();
    for (int i = 0; i < 2; ++i) {
      HTTPResponse response;
      HTTPResponseMaker maker(response);
      requester->Request("GET", CopiedUString<UTF8>("http://parent.example/x"), maker,
                         EmptyDataReader::Instance(), 0, HTTPHeaderMap(), nullptr, false, false,
                         HTTPRequestOptions());
      EXPECT_EQ(LastRequest().RequestLine(), "GET http://parent.example/x HTTP/1.1");
      EXPECT_EQ(LastRequest().Field("User-Agent"), "VYDRelay 9.7.3.12");
      EXPECT_EQ(LastRequest().Field("Connection").value_or(""), pooling ? "" : "close");
    }
    EXPECT_EQ(server_.ConnectionCount() - connectionsBefore, pooling ? 1 : 2);
    EXPECT_EQ(requester->PooledConnectionCountForTest(), pooling ? 1u : 0u);
  }
}

// Threads share the pool; a connection serves one request at a time.
TEST_F(RelayHTTPRequesterTest, ManyThreadsShareThePool) {
  RelayHTTPRequester& requester = Requester();
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        HTTPResponse response;
        HTTPResponseMaker maker(response);
        requester.Request("GET", CopiedUString<UTF8>(server_.URL("/t" + std::to_string(t))), maker,
                          EmptyDataReader::Instance(), 0, HTTPHeaderMap(), nullptr, false, false,
                          HTTPRequestOptions());
        if (response.StatusCode() == 200 && response.Body() == "ok") {
          ++succeeded;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(succeeded.load(), 200);
  EXPECT_LE(server_.ConnectionCount(), 8);
  EXPECT_EQ(requester.PooledConnectionCountForTest(),
            static_cast<std::size_t>(server_.ConnectionCount()));
}

// Of the caller's options only the range and a trust anchor of its own count; its interruptor
// replaces the requester's, which stops every request once the service stops.
TEST_F(RelayHTTPRequesterTest, TakesOnlyTheCallersRangeAnchorAndInterruptor) {
  AnswerForbidden();
  Serve(pki_.Stranger());
  WriteFile(scratch_.Path("stranger.pem"), CertificatePEM(pki_.Stranger().certificate.Get()));
  HTTPRequestOptions options;
  options.userAgent = "mine";
  options.range = "0-1";
  options.caFile = scratch_.Location("stranger.pem");
  options.verifyHost = false;
  EXPECT_EQ(Get(server_.URL("/x"), false, options).StatusCode(), 200);
  EXPECT_EQ(LastRequest().Field("Range"), "bytes=0-1");
  EXPECT_EQ(LastRequest().Field("User-Agent"), "VYDRelay 9.7.3.12");

  stop_.Set();
  EXPECT_THROW(Get(server_.URL("/x"), false, options), StopRequest);
  EXPECT_EQ(Get(server_.URL("/x"), false, options, &NeverInterruptor()).StatusCode(), 200);
}

// The caller's bounds hold on every connection the requester gives a request: a pooled one of the
// parent's, a downstream one; the answer limit and the deadline alike.
TEST_F(RelayHTTPRequesterTest, TheCallersBoundsHoldOnEveryConnection) {
  HTTPRequestOptions limited;
  limited.bounds.answerLimitBytes = 100;
  server_.SetDefaultReply(FakeReply::Answer(200, "OK", std::string(101, 'x')));
  for (const bool downstream : {false, false, true}) {
    SCOPED_TRACE(downstream ? "downstream" : "to the parent");
    EXPECT_THROW(Get(server_.URL("/x"), downstream, limited), HTTPAnswerTooLarge);
  }
  server_.SetDefaultReply(FakeReply::Answer(200, "OK", std::string(100, 'x')));
  EXPECT_EQ(Get(server_.URL("/x"), false, limited).Body().Length(), 100u);

  HTTPRequestOptions hurried;
  hurried.bounds.deadline = 300'000;
  server_.SetDefaultReply(FakeReply::Silence());
  try {
    Get(server_.URL("/x"), false, hurried);
    ADD_FAILURE() << "no time-out";
  } catch (const curl::Error& failure) {
    EXPECT_EQ(failure.Code(), 28);
    EXPECT_THAT(failure.what(), HasSubstr("deadline of 300 ms"));
  }
}

// The requester's throttle asks the parent to pace its answer: the least rate is then not applied
// at the requester's seam either, so the paced answer runs to its end, where the same trickle
// unasked fails.
TEST_F(RelayHTTPRequesterTest, AnAnswerPacedByTheThrottleIsNotCutByTheLeastRate) {
  HTTPRequestOptions options;
  options.bounds.leastBytesPerSecond = 10000;
  options.bounds.leastRateWindow = 500'000;
  // 200 bytes a second for a second and a half.
  FakeReply paced = FakeReply::Answer(200, "OK", std::string(300, 't'));
  paced.trickleFrom = paced.bytes.size() - 300;
  paced.tricklePiece = 10;
  paced.tricklePause = std::chrono::milliseconds(50);
  for (const bool throttled : {false, true}) {
    SCOPED_TRACE(throttled ? "throttled" : "unasked");
    policy_.throttle.bytesPerSecond = throttled ? 500 : 0;
    server_.Enqueue(paced);
    try {
      EXPECT_EQ(Get(server_.URL("/x"), false, options).Body().Length(), 300u);
      EXPECT_TRUE(throttled);
    } catch (const curl::Error& failure) {
      EXPECT_FALSE(throttled) << failure.what();
      EXPECT_EQ(failure.Code(), 28);
    }
  }
}

// A caller's verification function judges the chain of a request down the tree over the
// requester's own trust anchors (the key storage's CA certificate).
TEST_F(RelayHTTPRequesterTest, ACallersVerificationFunctionJudgesOverTheRequestersAnchors) {
  PeerComputerIDCheck check{7, false};
  HTTPRequestOptions options;
  options.verifyFunction = &VerifyPeerComputerID;
  options.verifyArgument = &check;
  Serve(TestCertificateBuilder()
            .Subject({{13, "Child Relay"}, {kNameNID, "ComputerID:7"}})
            .Serial(63)
            .IssuedBy(pki_.Root())
            .Build());
  EXPECT_EQ(Get(server_.HTTPSURL("/notify"), true, options).StatusCode(), 200);
  check.computerID = 8;
  EXPECT_THROW(Get(server_.HTTPSURL("/notify"), true, options), curl::Error);
  Serve(pki_.Stranger());
  check.computerID = 7;
  EXPECT_THROW(Get(server_.HTTPSURL("/notify"), true, options), curl::Error);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

}  // namespace
