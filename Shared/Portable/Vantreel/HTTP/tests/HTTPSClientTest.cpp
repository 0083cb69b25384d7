#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/tests/HTTPClientTestSupport.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// The fake serves the test PKI's server certificate (DNS:localhost, IP:127.0.0.1, IP:::1), issued
// by the test root, which the requests trust as their CA file.
class HTTPSClientTest : public testing::Test {
 protected:
  void SetUp() override {
    Serve(pki_.Server());
    WriteFile(scratch_.Path("ca.pem"), CertificatePEM(pki_.Root().certificate.Get()));
    options_.caFile = scratch_.Location("ca.pem");
  }
  void Serve(const CertificateAndKey& credentials) {
    server_.ServeTLS(credentials.certificate.Get(), credentials.key.Get());
  }
  // The curl::Error code of a GET of the URL, or 0.
  std::int32_t FailureCode(const std::string& url) {
    try {
      SendOnce(options_, "GET", url);
    } catch (const curl::Error& failure) {
      return failure.Code();
    }
    return 0;
  }
  std::int32_t FailureCode() { return FailureCode(server_.HTTPSURL("/x")); }
  std::string LocalhostURL(const std::string& path) {
    return "https://localhost:" + std::to_string(server_.Port()) + path;
  }

  const TestPKI& pki_ = TestPKI::Instance();
  ScratchDirectory scratch_;
  FakeParentServer server_;
  HTTPRequestOptions options_;
};

TEST_F(HTTPSClientTest, SpeaksHTTP11OverAVerifiedConnection) {
  server_.Enqueue(FakeReply::Answer(200, "OK", "secure"));
  EXPECT_EQ(SendOnce(options_, "GET", server_.HTTPSURL("/x")).Body(), "secure");
  EXPECT_EQ(FailureCode(LocalhostURL("/y")), 0);
  const std::vector<FakeRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].overTLS);
  EXPECT_EQ(requests[0].RequestLine(), "GET /x HTTP/1.1");
  EXPECT_EQ(requests[0].offeredProtocols, "http/1.1");
}

// Without the CA file the system's store cannot verify the test root's certificates.
TEST_F(HTTPSClientTest, AnUnverifiableServerFailsWithCode60UnlessPeerVerificationIsOff) {
  options_.caFile.reset();
  EXPECT_EQ(FailureCode(), 60);
  options_.verifyPeer = false;
  EXPECT_EQ(FailureCode(), 0);
}

// The host is checked wherever the certificate names hosts; a certificate of the deployment that
// names none is judged by its chain alone.
TEST_F(HTTPSClientTest, ChecksTheHostWhereTheCertificateNamesHosts) {
  const struct {
    const char* name;
    const char* subjectAltName;  // none when null
    const char* commonName;
    bool accepted;
  } cases[] = {
      {"another name", "DNS:elsewhere.example", "elsewhere.example", false},
      {"another address", "IP:10.0.0.1", "10.0.0.1", false},
      {"a name, not the address", "DNS:localhost", "localhost", false},
      {"the address", "IP:127.0.0.1", "elsewhere", true},
      {"no names at all", nullptr, "relay", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCertificateBuilder builder;
    builder.Subject({{13, c.commonName}}).Serial(40).IssuedBy(pki_.Root());
    if (c.subjectAltName != nullptr) {
      builder.Extension(85, c.subjectAltName);
    }
    Serve(builder.Build());
    options_.verifyHost = true;
    EXPECT_EQ(FailureCode(), c.accepted ? 0 : 60);
    options_.verifyHost = false;
    EXPECT_EQ(FailureCode(), 0);
  }
}

// A certificate that names everything but is not of the trusted tree is refused all the same.
TEST_F(HTTPSClientTest, AMatchingNameDoesNotMakeUpForAnUntrustedChain) {
  Serve(TestCertificateBuilder()
            .Subject({{13, "localhost"}})
            .Serial(41)
            .Extension(85, "DNS:localhost,IP:127.0.0.1")
            .IssuedBy(pki_.Stranger())
            .Build());
  EXPECT_EQ(FailureCode(), 60);
}

// After a redirect the host checked is the new connection's, not the first request's.
TEST_F(HTTPSClientTest, ARedirectIsCheckedAgainstItsOwnHost) {
  Serve(TestCertificateBuilder()
            .Subject({{13, "address only"}})
            .Serial(42)
            .Extension(85, "IP:127.0.0.1")
            .IssuedBy(pki_.Root())
            .Build());
  server_.Enqueue(FakeReply::Redirect(302, LocalhostURL("/y")));
  EXPECT_EQ(FailureCode(), 60);
  server_.Enqueue(FakeReply::Redirect(302, server_.HTTPSURL("/y")));
  EXPECT_EQ(FailureCode(), 0);
}

bool AcceptChain(X509_STORE_CTX*, void* calls) {
  ++*static_cast<int*>(calls);
  return true;
}

bool RefuseChain(X509_STORE_CTX*, void*) { return false; }

// A caller's verification function decides alone whether the chain is accepted; the host check
// still applies to what it accepts.
TEST_F(HTTPSClientTest, ACallersVerificationFunctionReplacesTheLibrarys) {
  options_.caFile.reset();
  int calls = 0;
  options_.verifyFunction = AcceptChain;
  options_.verifyArgument = &calls;
  EXPECT_EQ(FailureCode(), 0);
  EXPECT_EQ(calls, 1);
  Serve(TestCertificateBuilder()
            .Subject({{13, "elsewhere"}})
            .Serial(43)
            .Extension(85, "DNS:elsewhere.example")
            .IssuedBy(pki_.Root())
            .Build());
  EXPECT_EQ(FailureCode(), 60);
  options_.caFile = scratch_.Location("ca.pem");
  options_.verifyFunction = RefuseChain;
  Serve(pki_.Server());
  EXPECT_EQ(FailureCode(), 60);
}

TEST_F(HTTPSClientTest, PresentsTheClientCertificateWithItsChain) {
  server_.RequestClientCertificates();
  options_.clientCertificate = pki_.Computer().certificate.Get();
  options_.clientChainCertificate = pki_.ClientCA().certificate.Get();
  options_.clientPrivateKey = pki_.Computer().key.Get();
  SendOnce(options_, "GET", server_.HTTPSURL("/x"));
  EXPECT_EQ(server_.Requests().at(0).clientCertificateNames,
            (std::vector<std::string>{"Relay Test Computer", "Relay Test Client CA"}));
}

// Bytes written beneath TLS would corrupt the record stream: over HTTPS no dynamic throttling is
// asked for and nothing is written, whatever the server says.
TEST_F(HTTPSClientTest, NoBackChannelOverTLS) {
  options_.throttle.dynamic = DynamicThrottleOptions(true, 2000, 500, 50);
  server_.Enqueue(
      FakeReply::Answer(200, "OK", std::string(20000, 'b'), {"x-vyd-sendbackchannel: 1"}));
  SendOnce(options_, "GET", server_.HTTPSURL("/x"));
  ASSERT_TRUE(server_.WaitUntilIdle());
  const FakeRequest request = server_.Requests().at(0);
  EXPECT_FALSE(request.Field("x-vyd-dynamic-enabled").has_value());
  EXPECT_EQ(request.after, "");
  EXPECT_FALSE(request.afterCorrupted);
}

}  // namespace
