#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/tests/OwnClientReceiver.h"
#include "Relay/tests/RelayProcess.h"
#include "Shared/Portable/Vantreel/HTTP/Server/tests/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/tests/SMIMETestSupport.h"
#include "Shared/Portable/Vantreel/Platform/tests/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/SiteParent/FakeSiteParent.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The site's URL as a query value.
std::string QueryValue(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  return escaped;
}

// One GET from 127.0.0.2 on a new connection, as a client of the relay asks.
ClientAnswer Get(std::uint16_t port, const std::string& target) {
  TestClient client(port);
  client.Send("GET " + target + " HTTP/1.1\r\nHost: relay\r\nUser-Agent: Tarvok 9.7.3.12\r\n" +
              "Connection: close\r\n\r\n");
  return client.ReadAnswer();
}

// The road of a site: a client asks the real VYDRelay (on a state root seeded as `make run` seeds
// one, its port reserved by the test) for the development action site, which the relay's parent,
// a FakeSiteParent, serves signed by the development site's signer. The first question queues the
// gather (404, code 19); the relay gathers, verifies and commits version 47, answers the site, and
// serves every listed file from the folder it names.
TEST(SiteGatherRoadTest, AClientGetsTheVerifiedFilesOfASiteTheRelayGathered) {
  // The parent's scratch folder first: the state root is the last one made.
  std::unique_ptr<DevelopmentPKI> pki;
  FakeSiteParent parent([&pki](const std::string& document) {
    return SignedByForTest({{pki->signer, EVP_sha256()}}, {pki->registrar.certificate.Get()},
                           document);
  });
  const ScratchDirectory scratch;
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                       "StoragePath", "server"));
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", "client"));
  SeedDevelopmentMasthead();
  pki = std::make_unique<DevelopmentPKI>(DevelopmentPKI::LoadOrCreate(scratch.Path("development-pki")));

  FakeSiteVersion site;
  site.version = 47;
  site.files = {{"a.txt", "alpha 47\n"}, {"b.txt", std::string(5000, 'b')}};
  parent.ServeSite(site);

  std::uint16_t port = 0;
  {
    const HandleHolder reserved = ListenOnLoopback("127.0.0.1");
    port = BoundPort(reserved.Get());
  }
  const std::string relayAddress = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber",
                                       std::to_string(port)));
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "Installer",
                                       "Hostname", relayAddress));
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Comm", "ParentRelayURL",
                                       parent.GatherURL()));
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Mirror",
                                       "InactiveLoopDelayMilliseconds", "100"));

  OwnClientReceiver ownClient;
  RelayProcess relay(std::vector<CopiedUString<UTF8>>{CopiedUString<UTF8>("-d")});
  bool listening = false;
  for (int datagram = 0; datagram < 8 && !listening; ++datagram) {
    listening = OwnClientReceiver::IsRegisterDatagram(ownClient.Receive());
  }
  ASSERT_TRUE(listening) << "the relay did not start listening";

  const std::string question = "/cgi-bin/qzenterprise/VYDGatherMirror.exe/-vydgather?url=" +
                               QueryValue(kDevelopmentGatherURL);
  const ClientAnswer first = Get(port, question);
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.Header("x-vyd-gather-mirror-status"), "19");

  ClientAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = Get(port, question);
  } while (answer.status != 200 && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(answer.status, 200) << answer.head << "\n" << relay.Output();
  EXPECT_EQ(answer.Header("x-vyd-gather-mirror-status"), "1,47");
  // The body is the signed list of the committed version.
  EXPECT_THAT(answer.body, HasSubstr("b.txt"));

  const std::string folder = answer.Header("x-vyd-http-local-addr");
  ASSERT_THAT(folder, StartsWith(relayAddress + "/qzmirror/qzsites/enterprisemirror_"));
  EXPECT_THAT(folder, HasSubstr("_47/"));
  for (const auto& [name, bytes] : site.files) {
    const ClientAnswer file = Get(port, folder.substr(relayAddress.size()) + name);
    EXPECT_EQ(file.status, 200) << name;
    EXPECT_EQ(file.body, bytes) << name;
  }
}

}  // namespace
