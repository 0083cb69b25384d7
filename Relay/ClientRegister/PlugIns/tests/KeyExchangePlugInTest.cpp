#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <string>

#include "Relay/ClientRegister/PlugIns/RelayKeyExchangePlugIn.h"
#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/ListeningEndpoints.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "tests/fakes/HTTP/AskOverTLS.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/PKI/TLSTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HTTP/FixedRequesterPolicy.h"
#include "tests/fakes/PKI/TestPKI.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

void SetParentURL(const std::string& url) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                       "ParentRelayURL", url));
}

std::string Basic(const std::string& credentials) {
  return Base64Encode(UText<UTF8>(credentials));
}

// Key exchanges from loopback clients run through the plug-in on the test's thread, towards a
// fake parent.
struct KeyExchangePlugInTest : ::testing::Test, LoopbackRequestFixture {
  KeyExchangePlugInTest() {
    StartOpenSSLForTest();
    EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                         "StoragePath", scratch.Path()));
    SetParentURL(parent.URL("/cgi-bin/qzenterprise/clientregister.exe?a=1#f"));
    parent.SetDefaultReply(FakeReply::Answer(200, "OK", "k"));
  }

  // Runs one request; `verified` marks the connection's certificate as the server's check would.
  ClientAnswer Send(KeyExchangePlugIn& plugIn, const std::string& method, const std::string& path,
                    const std::string& body, const std::string& headers = "",
                    bool verified = false) {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client, method + " /" + path + " HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
    if (verified) {
      request->Connection().SetClientCertificateState(AcceptedSocket::kCertificateVerified);
    }
    plugIn.RunRequest(request, stopped, configuration);
    return client.ReadAnswer();
  }

  FakeParentServer parent;
  HTTPRequester requester;
};

// Not authenticating, both paths go to the parent's "/key-exchange" as they came, no credentials
// asked, and the parent's answer comes back as text with the agent status; any method but POST is
// refused.
TEST_F(KeyExchangePlugInTest, WithoutAuthenticationEveryPostReachesTheParent) {
  RelayKeyExchangePlugIn plugIn(false, requester);
  for (const char* path : {"key-exchange", "manual-key-exchange"}) {
    SCOPED_TRACE(path);
    const ClientAnswer answer = Send(plugIn, "POST", path, "request body");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "k");
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(answer.Header("x-tarvok-itclient-status"), "1");
  }
  ASSERT_EQ(parent.Requests().size(), 2u);
  for (const FakeRequest& request : parent.Requests()) {
    EXPECT_EQ(request.RequestLine(), "POST /key-exchange HTTP/1.1");
    EXPECT_EQ(request.body, "request body");
    EXPECT_FALSE(request.Field("Authorization").has_value());
  }
  const ClientAnswer get = Send(plugIn, "GET", "key-exchange", "");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Only POSTs are allowed");
}

// The parent's own error status is relayed with its body, and any other status but 200 (a 204, a
// 206, a redirect without a place) is 502 with a text naming it in place of the parent's body, so
// the client never takes part of a body or a redirect's page for the exchange's answer; no parent
// URL gives 503 and a parent that cannot be reached 500 with the reason.
TEST_F(KeyExchangePlugInTest, TheParentsFailuresBecomeTheClientsAnswer) {
  RelayKeyExchangePlugIn plugIn(false, requester);
  const struct {
    int parentStatus;
    int status;
  } cases[] = {{404, 404}, {400, 400}, {503, 503}, {204, 502}, {206, 502}, {302, 502}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parentStatus);
    const std::string body = c.parentStatus == 204 ? "" : "no such";
    parent.Enqueue(FakeReply::Answer(c.parentStatus, "Whatever", body));
    const ClientAnswer failed = Send(plugIn, "POST", "key-exchange", "x");
    EXPECT_EQ(failed.status, c.status);
    EXPECT_EQ(failed.body, c.status != 502
                               ? body
                               : "The parent answered " + std::to_string(c.parentStatus) +
                                     " to key-exchange, which is no answer to pass on");
    EXPECT_EQ(failed.Header("x-tarvok-itclient-status"), "0");
  }

  SetParentURL("");
  const ClientAnswer none = Send(plugIn, "POST", "key-exchange", "x");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, kNoParentRelayText.StdString());

  SetParentURL(parent.URL("/x"));
  parent.Stop();
  const ClientAnswer unreachable = Send(plugIn, "POST", "key-exchange", "x");
  EXPECT_EQ(unreachable.status, 500);
  EXPECT_THAT(unreachable.body, StartsWith("Unable to forward key-exchange: "));
  EXPECT_GT(unreachable.body.size(), std::string("Unable to forward key-exchange: ").size());
}

// A parent URL that names this relay is no parent: the relay answers as one without a parent,
// and sends nothing.
TEST_F(KeyExchangePlugInTest, AParentThatIsThisRelayIsAnsweredAsNoParent) {
  ListeningEndpoints self;
  self.Set({{IPAddress(UText<UTF8>("127.0.0.1")), static_cast<std::uint16_t>(parent.Port())}});
  FixedRequesterPolicy policy;
  Event stop;
  RelayHTTPRequester towardsItself(policy, policy, stop, CurrentClock(), &self);
  RelayKeyExchangePlugIn plugIn(false, towardsItself);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const ClientAnswer answer = Send(plugIn, "POST", "key-exchange", "x");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, kNoParentRelayText.StdString());
  }
  EXPECT_THAT(parent.Requests(), IsEmpty());
}

// Authenticating: a verified certificate passes at either path; without one "key-exchange" is
// refused, and "manual-key-exchange" is refused over plain HTTP before credentials are looked at.
// A declared body over the limit is refused before it is read. The parent sees only the admitted.
TEST_F(KeyExchangePlugInTest, AnAuthenticatingRelayAdmitsOnlyVerifiedOrManualClients) {
  RelayKeyExchangePlugIn plugIn(true, requester);
  const ClientAnswer refused = Send(plugIn, "POST", "key-exchange", "x");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Key-exchanges are not allowed on authenticating relays");
  const ClientAnswer plain = Send(plugIn, "POST", "Manual-Key-Exchange", "x",
                                  "Authorization: Basic " + Basic("vetch:beta") + "\r\n");
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "Manual key exchange requires a TLS connection");
  EXPECT_THAT(parent.Requests(), IsEmpty());

  EXPECT_EQ(Send(plugIn, "POST", "manual-key-exchange", "x", "", true).status, 200);
  ASSERT_TRUE(
      WriteConfigurationNumber(kClientSettings, "VYDRelay", "HTTPServer", "BodySizeLimit", 1));
  // The client sends as much as the end of a refused request drains, so the answer comes at once.
  const SharingPtr<HTTPRequestParameters> request = requests.Request(
      client, "POST /key-exchange HTTP/1.1\r\nHost: relay\r\nContent-Length: 1048577\r\n\r\n" +
                  std::string(HTTPPlugInInterface::kMostDrainedBodyBytes, 'b'));
  request->Connection().SetClientCertificateState(AcceptedSocket::kCertificateVerified);
  plugIn.RunRequest(request, stopped, configuration);
  const ClientAnswer over = client.ReadAnswer();
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body,
            "The request cannot be fulfilled because the maximum size for the HTTP body has been "
            "reached.");
  EXPECT_EQ(parent.Requests().size(), 1u);
}

// A key-exchange body is read whole into memory: one declared over 1 MiB is refused before it is
// read, whatever larger limit the server has: by the server from its head alone, before any other
// answer, and by the plug-in again (only the first 64 KiB of 2 MiB are sent here).
TEST_F(KeyExchangePlugInTest, ABodyOverOneMebibyteIsRefusedUnread) {
  ASSERT_TRUE(
      WriteConfigurationNumber(kClientSettings, "VYDRelay", "HTTPServer", "BodySizeLimit", 64));
  RelayKeyExchangePlugIn plugIn(false, requester);
  for (const auto& [declared, tooLarge] :
       {std::pair<std::uint64_t, bool>{KeyExchangePlugIn::kMostBodyBytes, false},
        {KeyExchangePlugIn::kMostBodyBytes + 1, true}}) {
    TestClient headOnly;
    EXPECT_EQ(plugIn.IsBodyTooLarge(*requests.Request(
                  headOnly, "POST /key-exchange HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                                std::to_string(declared) + "\r\n\r\n")),
              tooLarge)
        << declared;
  }
  for (const std::uint64_t declared :
       {KeyExchangePlugIn::kMostBodyBytes + 1, std::uint64_t{2} << 20}) {
    SCOPED_TRACE(declared);
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client, "POST /key-exchange HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                    std::to_string(declared) + "\r\n\r\n" +
                    std::string(HTTPPlugInInterface::kMostDrainedBodyBytes, 'b'));
    plugIn.RunRequest(request, stopped, configuration);
    EXPECT_EQ(client.ReadAnswer().status, 413);
  }
  EXPECT_THAT(parent.Requests(), IsEmpty());
}

// An authenticating relay on its port over TLS, a client without a certificate: "key-exchange" is
// refused, and "manual-key-exchange" takes "vetch" with a one-time password of the file once or
// with the configured one as often as it comes; wrong credentials get 401 and the realm.
TEST_F(KeyExchangePlugInTest, AManualKeyExchangeOverTLSTakesEachPasswordOnce) {
  const TestPKI& pki = TestPKI::Instance();
  ServerLog log;
  WriteFile(scratch.Path("KeyExchangePasswords"), "alpha\nbeta\n");
  PlugInRegistry registry;
  registry.Register(std::make_unique<RelayKeyExchangePlugIn>(true, requester));
  HTTPServerConfiguration served{"VYDRelay"};
  served.UseSSLFlag = true;
  served.AllowSSLMixedMode = true;
  served.SSLCertificateFilePath = scratch.Location("missing.pem");
  served.ServerCredentials =
      SharedCertificateAndKey(CertificateAndKey{DuplicateX509(pki.Server().certificate.Get()),
                                                DuplicatePrivateKey(pki.Server().key.Get())});
  RunningServer server(served, registry);
  const auto exchange = [&](const char* path, const std::string& authorization) {
    return AskOverTLS(server.Port(), std::string("POST /") + path +
                                         " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n" +
                                         authorization + "Content-Length: 1\r\n\r\nq");
  };
  const auto basic = [](const std::string& credentials) {
    return "Authorization: Basic " + Basic(credentials) + "\r\n";
  };
  struct Step {
    const char* path;
    std::string authorization;
    int status;
  } const steps[] = {
      {"key-exchange", basic("vetch:beta"), 403},
      {"manual-key-exchange", "Authorization: basic " + Basic("vetch:beta") + "\r\n", 401},
      {"manual-key-exchange", "", 401},
      {"manual-key-exchange", basic("vetch:beta"), 200},
      {"manual-key-exchange", basic("vetch:beta"), 401},
      {"manual-key-exchange", basic("vetch:alpha"), 200},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.path) + " " + step.authorization);
    const ClientAnswer answer = exchange(step.path, step.authorization);
    EXPECT_EQ(answer.status, step.status);
    if (step.status == 401) {
      EXPECT_EQ(answer.Header("WWW-Authenticate"), "Basic realm=\"Manual Key Exchange\"");
      EXPECT_EQ(answer.body, "Invalid manual-key-exchange authentication");
    }
  }
  const std::string file = ReadFile(scratch.Path("KeyExchangePasswords"));
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Comm",
                                       "KeyExchangePassword", "s3cret"));
  EXPECT_EQ(exchange("manual-key-exchange", basic("vetch:s3cret")).status, 200);
  EXPECT_EQ(exchange("manual-key-exchange", basic("vetch:s3cret")).status, 200);
  EXPECT_EQ(ReadFile(scratch.Path("KeyExchangePasswords")), file);
  ASSERT_EQ(parent.Requests().size(), 4u);
  for (const FakeRequest& request : parent.Requests()) {
    EXPECT_EQ(request.RequestLine(), "POST /key-exchange HTTP/1.1");
    EXPECT_FALSE(request.Field("Authorization").has_value());
  }
  // No line holds a password or the credentials as sent.
  for (const std::string& secret :
       std::vector<std::string>{"beta", "s3cret", Basic("vetch:beta"), Basic("vetch:s3cret")}) {
    EXPECT_THAT(log.LinesWith(secret), IsEmpty()) << secret;
  }
  EXPECT_THAT(log.LinesWith("Running plugin /manual-key-exchange"), ::testing::Not(IsEmpty()));
}

// A file written before the plug-in is made holds only stored forms once it is; a password given
// with another user name admits nothing and is not consumed; the configured password is stored
// protected at its first use.
TEST_F(KeyExchangePlugInTest, PasswordsAreKeptProtectedAndOnlyVetchUsesThem) {
  WriteFile(scratch.Path("KeyExchangePasswords"), "alpha\nbeta\n");
  RelayKeyExchangePlugIn plugIn(true, requester);
  EXPECT_THAT(ReadFile(scratch.Path("KeyExchangePasswords")),
              ::testing::MatchesRegex("(\\{sha256\\}[A-Za-z0-9+/]{64}\n){2}"));
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Comm",
                                       "KeyExchangePassword", "s3cret"));
  const auto check = [&](const std::string& credentials) {
    HTTPHeaderMap headers;
    headers.Add("Authorization", "Basic " + Basic(credentials));
    return plugIn.CheckManualKeyExchangeAuthorization(headers,
                                                      KeyExchangePlugIn::GetKeyExchangePassword());
  };
  EXPECT_FALSE(check("other:beta"));
  EXPECT_FALSE(check("other:s3cret"));
  EXPECT_TRUE(check("vetch:beta"));
  EXPECT_THAT(
      ConfigurationString(kClientSettings, "VYDRelay", "Comm", "KeyExchangePassword", "")
          .Value()
          .StdString(),
      StartsWith("{obf}"));
  EXPECT_TRUE(check("vetch:s3cret"));
}

}  // namespace
