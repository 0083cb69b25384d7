// Over the tree of RelayTree.h (needs root): a child knows its parent relay by the ComputerID it
// first met at the parent's URL, and refuses another computer's certificate there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ParentComputerIDRecord.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/integration/RelayTree.h"
#include "tests/integration/RelayTreeFixture.h"

namespace {

// The ComputerID the relay recorded for the parent at the URL, read from its settings.
std::optional<std::uint64_t> RecordedParent(const TreeRelay& relay, const std::string& url) {
  const ScopedEnvironment root("VYD_ROOT", relay.root);
  return RecordedParentComputerID(url);
}

std::string Registration(std::uint64_t computerID) {
  return GetRequest(
      "/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=RegisterMe&ClientVersion=9.7.3.12&"
      "Body=" +
      std::to_string(computerID));
}

// Waits (a minute at most) for the line in the relay's log.
bool AwaitLogLine(const TreeRelay& relay, const std::string& line) {
  return WaitForFolders({relay.root}, [&] { return relay.Log().find(line) != std::string::npos; });
}

// The tree with its usual settings, started by the test.
class RelayTreeParentTest : public RelayTreeFixture {};

// The tree's relays present ordinary computers' certificates (no "Server:", no host), as key
// exchange issues them, and reach their parents over HTTPS with verification on: a child knows
// its parent relay by the ComputerID it met first at the parent's URL: C1 records P. Its own client
// then switches it to a new parent Q (a fake on 127.0.0.1 with a computer's certificate of the
// tree's registrar), which C1 records at its first connection, keeping P's record for a switch
// back; a managed computer's certificate of
// another ComputerID at Q's URL is refused and logged with both IDs; Q's renewed certificate of its
// own ComputerID is accepted.
TEST_F(RelayTreeParentTest, AChildKnowsItsParentByTheComputerItFirstMetThere) {
  ASSERT_NO_FATAL_FAILURE(StartTree());
  RelayTree& tree = *tree_;
  TreeRelay& p = tree.P();
  TreeRelay& c1 = tree.C1();
  // A client's registration at C1 reaches the root through P.
  EXPECT_EQ(
      ParseAnswer(ClientExchange(c1, Registration(0))).Header("x-tarvok-clientregister-status"),
      "Success");
  const std::string pURL = p.ParentURL();
  EXPECT_EQ(RecordedParent(c1, pURL), p.computerID);
  // The root's certificate names its host: nothing is recorded for it.
  EXPECT_EQ(RecordedParent(p, "https://127.0.0.1:" + std::to_string(tree.Root().Port())),
            std::nullopt);

  // Q answers registrations with the ComputerID their query names (C1's own client) or 6001, and
  // closes every connection after its answer: each request of C1 meets its certificate anew.
  const DevelopmentPKI pki = DevelopmentPKI::LoadOrCreate(p.Path("development-pki"));
  constexpr std::uint64_t kQ = 7001;
  FakeParentServer q;
  std::atomic<int> registrations{0};
  q.SetResponder([&](const FakeRequest& request) {
    const std::string line = request.RequestLine();
    FakeReply reply = FakeReply::Answer(404, "Not Found", "", {"Connection: close"});
    if (line.find("/cgi-bin/qzenterprise/clientregister.exe?") != std::string::npos) {
      ++registrations;
      const std::size_t named = line.find("&Body=");
      const std::uint64_t body =
          named == std::string::npos ? 0 : std::strtoull(line.c_str() + named + 6, nullptr, 10);
      const std::string id = std::to_string(body == c1.computerID ? c1.computerID : 6001);
      reply = FakeReply::Answer(200, "OK", "Success\r\n" + id + "\r\n1\r\n52311\r\n",
                                {"Connection: close", "x-tarvok-clientregister-status: Success",
                                 "x-tarvok-itclient-computerid: " + id + ",1,52311,0"});
    }
    reply.close = true;
    return reply;
  });
  const CertificateAndKey first = TestComputerCertificate("Parent Q", kQ, 7001, pki.registrar);
  q.ServeTLS(first.certificate.Get(), first.key.Get());
  const std::string qURL = q.HTTPSURL("");

  // The switch, as C1's own client makes it: its configured parent, then its registration.
  WriteRelaySetting(c1, kUnderscoredClientSettings, "Relay", "Control", "Server1", qURL);
  const ClientAnswer switched = AgentExchange(c1, Registration(c1.computerID));
  ASSERT_EQ(switched.Header("x-tarvok-clientregister-status"), "Success") << switched.head << "\n"
                                                                          << tree.Logs();
  EXPECT_EQ(
      ParseAnswer(ClientExchange(c1, Registration(0))).Header("x-tarvok-clientregister-status"),
      "Success");
  EXPECT_EQ(RecordedParent(c1, qURL), kQ);
  EXPECT_EQ(RecordedParent(c1, pURL), p.computerID);
  EXPECT_TRUE(AwaitLogLine(c1, "Recorded ComputerID 7001 as the parent relay at " + qURL))
      << c1.Log();

  {
    SCOPED_TRACE("a managed computer's certificate at the parent's URL");
    const CertificateAndKey stolen =
        TestComputerCertificate("Managed Computer", 7002, 7002, pki.registrar);
    q.ServeTLS(stolen.certificate.Get(), stolen.key.Get());
    const int before = registrations;
    const ClientAnswer refused = ParseAnswer(ClientExchange(c1, Registration(0)));
    EXPECT_NE(refused.Header("x-tarvok-clientregister-status"), "Success") << refused.head;
    EXPECT_EQ(registrations, before);
    EXPECT_TRUE(AwaitLogLine(c1, "Refused the certificate of the parent relay at " + qURL +
                                     ": it names ComputerID 7002, while the parent recorded for "
                                     "that URL is ComputerID 7001"))
        << c1.Log();
    EXPECT_EQ(RecordedParent(c1, qURL), kQ);
  }
  {
    SCOPED_TRACE("the parent's renewed certificate");
    const CertificateAndKey renewed = TestComputerCertificate("Parent Q", kQ, 7003, pki.registrar);
    q.ServeTLS(renewed.certificate.Get(), renewed.key.Get());
    const int before = registrations;
    EXPECT_EQ(
        ParseAnswer(ClientExchange(c1, Registration(0))).Header("x-tarvok-clientregister-status"),
        "Success");
    EXPECT_EQ(registrations, before + 1);
  }
}

}  // namespace
