#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/tests/HTTPClientTestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/tests/OpenSSLTestSupport.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// The fake serves the self-signed test certificate, which names no host: with it as the CA file a
// request verifies by the chain alone.
class HTTPSClientTest : public TestCertificateTest {
 protected:
  void SetUp() override {
    TestCertificateTest::SetUp();
    server_.ServeTLS(Certificate(), Key());
    WriteFile(scratch_.Path("ca.pem"), CertificatePEMText(Certificate()).Text().StdString());
    options_.caFile = scratch_.Location("ca.pem");
  }
  std::int32_t FailureCode() {
    try {
      SendOnce(options_, "GET", server_.HTTPSURL("/x"));
    } catch (const curl::Error& failure) {
      return failure.Code();
    }
    return 0;
  }

  ScratchDirectory scratch_;
  FakeParentServer server_;
  HTTPRequestOptions options_;
};

TEST_F(HTTPSClientTest, SpeaksHTTP11OverAVerifiedConnection) {
  server_.Enqueue(FakeReply::Answer(200, "OK", "secure"));
  EXPECT_EQ(SendOnce(options_, "GET", server_.HTTPSURL("/x")).Body(), "secure");
  const std::vector<FakeRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].overTLS);
  EXPECT_EQ(requests[0].RequestLine(), "GET /x HTTP/1.1");
  EXPECT_EQ(requests[0].offeredProtocols, "http/1.1");
}

// Without the CA file the system's store cannot verify the test certificate.
TEST_F(HTTPSClientTest, AnUnverifiableServerFailsWithCode60UnlessPeerVerificationIsOff) {
  options_.caFile.reset();
  EXPECT_EQ(FailureCode(), 60);
  options_.verifyPeer = false;
  EXPECT_EQ(FailureCode(), 0);
}

bool AcceptChain(X509_STORE_CTX*, void* calls) {
  ++*static_cast<int*>(calls);
  return true;
}

bool RefuseChain(X509_STORE_CTX*, void*) { return false; }

// A caller's verification function decides alone whether the chain is accepted.
TEST_F(HTTPSClientTest, ACallersVerificationFunctionReplacesTheLibrarys) {
  options_.caFile.reset();
  int calls = 0;
  options_.verifyFunction = AcceptChain;
  options_.verifyArgument = &calls;
  EXPECT_EQ(FailureCode(), 0);
  EXPECT_EQ(calls, 1);
  options_.caFile = scratch_.Location("ca.pem");
  options_.verifyFunction = RefuseChain;
  EXPECT_EQ(FailureCode(), 60);
}

TEST_F(HTTPSClientTest, PresentsTheClientCertificateWithItsChain) {
  server_.RequestClientCertificates();
  const AutoX509 client = CertificateForTest(Key(), "client", 11);
  const AutoX509 clientCA = CertificateForTest(Key(), "client CA", 12);
  options_.clientCertificate = client.Get();
  options_.clientChainCertificate = clientCA.Get();
  options_.clientPrivateKey = Key();
  SendOnce(options_, "GET", server_.HTTPSURL("/x"));
  EXPECT_EQ(server_.Requests().at(0).clientCertificateNames,
            (std::vector<std::string>{"client", "client CA"}));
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
