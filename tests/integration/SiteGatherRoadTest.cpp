#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/tests/OwnClientReceiver.h"
#include "Relay/tests/RelayProcess.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/HTTP/Server/tests/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/tests/SMIMETestSupport.h"
#include "Shared/Portable/Vantreel/Platform/tests/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/SiteParent/FakeSiteParent.h"
#include "tests/integration/RoadTestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The site's URL as a query value.
std::string QueryValue(const std::string& text) {
  return URLEncodeText(UText<UTF8>(text), URLUnreservedChars()).Text().StdString();
}

// One GET from 127.0.0.2 on a new connection, as a client of the relay asks.
ClientAnswer Get(std::uint16_t port, const std::string& target) {
  TestClient client(port);
  client.Send("GET " + target + " HTTP/1.1\r\nHost: relay\r\nUser-Agent: Tarvok 9.7.3.12\r\n" +
              "Connection: close\r\n\r\n");
  return client.ReadAnswer();
}

// How long the road waits for one step (a relay's start, a gather) at most.
constexpr auto kStepDeadline = std::chrono::seconds(50);

// Seeds the state root of VYD_ROOT as `make run` seeds one, on a free port, its
// own address its "Hostname", the gather parent at the URL and the gather loop turning every 100 ms;
// answers the relay's address.
std::string SeedGatheringRelay(const std::string& parentURL) {
  EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                       "StoragePath", "server"));
  EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", "client"));
  SeedDevelopmentMasthead();
  const std::uint16_t port = FreePort();
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber",
                                       std::to_string(port)));
  EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "Installer",
                                       "Hostname", address));
  EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Comm", "ParentRelayURL",
                                       parentURL));
  EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Mirror",
                                       "InactiveLoopDelayMilliseconds", "100"));
  return address;
}

std::uint16_t PortOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// The log files of the relays on the state roots, for a failure's message.
std::string Logs(const std::vector<std::pair<std::string, std::string>>& roots) {
  std::string logs;
  for (const auto& [relay, root] : roots) {
    logs += "--- relay " + relay + " ---\n" + ReadFile(root + "/logfile.txt") + "\n";
  }
  return logs;
}

const std::string kQuestion =
    "/cgi-bin/qzenterprise/VYDGatherMirror.exe/-vydgather?url=" + QueryValue(kDevelopmentGatherURL);

// Asks the relay for the site until it answers it (kStepDeadline at most).
ClientAnswer AskUntilTheSiteIsAnswered(const std::string& address) {
  ClientAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + kStepDeadline;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = Get(PortOf(address), kQuestion);
  } while (answer.status != 200 && std::chrono::steady_clock::now() < deadline);
  return answer;
}

// Fetches every file of the site from the folder that the relay's site answer names; each must be
// the site's bytes.
void ExpectTheFilesFrom(const std::string& address, const ClientAnswer& answer,
                        const FakeSiteVersion& site, const std::string& relay) {
  EXPECT_EQ(answer.Header("x-vyd-gather-mirror-status"), "1,47") << relay;
  // The body is the signed list of the committed version.
  EXPECT_THAT(answer.body, HasSubstr("b.txt")) << relay;
  const std::string folder = answer.Header("x-vyd-http-local-addr");
  ASSERT_THAT(folder, StartsWith(address + "/qzmirror/qzsites/enterprisemirror_")) << relay;
  EXPECT_THAT(folder, HasSubstr("_47/")) << relay;
  for (const auto& [name, bytes] : site.files) {
    const ClientAnswer file = Get(PortOf(address), folder.substr(address.size()) + name);
    EXPECT_EQ(file.status, 200) << relay << " " << name;
    EXPECT_EQ(file.body, bytes) << relay << " " << name;
  }
}

// The road of a site: a client asks the real VYDRelay B (on a state root seeded as `make run` seeds
// one, its port reserved by the test) for the development action site, which B's parent, a
// FakeSiteParent A, serves signed by the development site's signer. The first question queues the
// gather (404, code 19); B gathers, verifies and commits version 47, answers the site, and serves
// every listed file from the folder it names. Then A stops, and a second relay C, whose gather
// parent is B, gathers the site when its own client asks: every byte comes from B, and C answers
// and serves the same verified files.
TEST(SiteGatherRoadTest, AClientGetsTheVerifiedFilesOfASiteTheRelayGathered) {
  // The parent's scratch folder first: the state roots are made after it.
  std::unique_ptr<DevelopmentPKI> pki;
  FakeSiteParent parent([&pki](const std::string& document) {
    return SignedByForTest({{pki->signer, EVP_sha256()}}, {pki->registrar.certificate.Get()},
                           document);
  });
  const ScratchDirectory scratchB;
  // C's state root, made once B has its site (the relays end before the roots go).
  std::optional<ScratchDirectory> scratchC;
  const std::string addressB = SeedGatheringRelay(parent.GatherURL());
  pki = std::make_unique<DevelopmentPKI>(DevelopmentPKI::LoadOrCreate(scratchB.Path("development-pki")));

  FakeSiteVersion site;
  site.version = 47;
  site.files = {{"a.txt", "alpha 47\n"}, {"b.txt", std::string(5000, 'b')}};
  parent.ServeSite(site);

  std::vector<std::pair<std::string, std::string>> roots{{"B", scratchB.Path()}};
  std::optional<RelayProcess> relayB;
  std::optional<RelayProcess> relayC;
  OwnClientReceiver ownClientB;
  ASSERT_TRUE(StartListeningRelay(relayB, ownClientB)) << "B did not start listening\n"
                                              << Logs(roots);

  const ClientAnswer first = Get(PortOf(addressB), kQuestion);
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.Header("x-vyd-gather-mirror-status"), "19");

  const ClientAnswer answerB = AskUntilTheSiteIsAnswered(addressB);
  ASSERT_EQ(answerB.status, 200) << answerB.head << "\n" << Logs(roots);
  ExpectTheFilesFrom(addressB, answerB, site, "B");

  // A stops: from now on only B has the site.
  parent.Server().Stop();
  const std::size_t askedOfA = parent.RequestedPaths().size();

  scratchC.emplace();
  roots.emplace_back("C", scratchC->Path());
  // C trusts the one development hierarchy that signed the site.
  std::filesystem::copy(scratchB.Path("development-pki"), scratchC->Path("development-pki"),
                        std::filesystem::copy_options::recursive);
  const std::string addressC =
      SeedGatheringRelay(addressB + "/cgi-bin/qzenterprise/VYDGatherMirror.exe/-vydgather");
  OwnClientReceiver ownClientC;
  ASSERT_TRUE(StartListeningRelay(relayC, ownClientC)) << "C did not start listening\n"
                                              << Logs(roots);
  const ClientAnswer firstC = Get(PortOf(addressC), kQuestion);
  EXPECT_EQ(firstC.status, 404);
  EXPECT_EQ(firstC.Header("x-vyd-gather-mirror-status"), "19");
  const ClientAnswer answerC = AskUntilTheSiteIsAnswered(addressC);
  ASSERT_EQ(answerC.status, 200) << answerC.head << "\n" << Logs(roots);
  ExpectTheFilesFrom(addressC, answerC, site, "C");
  EXPECT_EQ(parent.RequestedPaths().size(), askedOfA);
  if (HasFailure()) {
    ADD_FAILURE() << Logs(roots);
  }
}

}  // namespace
