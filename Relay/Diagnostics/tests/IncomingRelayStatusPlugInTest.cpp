#include "Relay/Diagnostics/IncomingRelayStatusPlugIn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/Diagnostics/tests/SiteVersions.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/Relay/AmpleVolumeRoom.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Deflated(const std::string& text) {
  return FilterBuffer(text.data(), text.data() + text.size());
}

// One element: the computer with one site.
std::string Element(std::uint64_t computerID, const char* url, std::uint32_t version) {
  return R"({"ComputerID":)" + std::to_string(computerID) + R"(,"Status":[{"SiteURL":")" + url +
         R"(","SiteVersion":)" + std::to_string(version) + "}]}";
}

// Posts to "relay-status" run through the plug-in on the test's thread, against a registration
// list on the scratch root: child relay 7 at 127.0.0.2, computer 8 registered through it, computer
// 9 registered directly at 127.0.0.5.
struct IncomingRelayStatusPlugInTest : ::testing::Test, LoopbackRequestFixture {
  IncomingRelayStatusPlugInTest() {
    PrepareRegistrationDatabase(scratch.Location("registrationlist.db"));
    list = std::make_unique<RelayRegistrationList>(scratch.Location("registrationlist.db"),
                                                   kMicrosecondsPerDay, AmpleVolumeRoom());
    Register(7, 0, true, "127.0.0.2");
    Register(8, 7, false, "127.0.0.8");
    Register(9, 0, false, "127.0.0.5");
    plugIn = std::make_unique<IncomingRelayStatusPlugIn>(statuses, *list, bodies, false);
  }
  void Register(std::uint64_t computerID, std::uint64_t parentID, bool isRelay,
                const char* address) {
    RegistrationRequest request;
    request.computerID = computerID;
    request.parentID = parentID;
    request.isRelay = isRelay;
    list->Register(request, IPAddress(UText<UTF8>(address)));
  }

  ClientAnswer Send(const std::string& method, const std::string& body,
                    const std::string& headers = "", const char* from = "127.0.0.2") {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client,
        method + " /relay-status HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body,
        from);
    plugIn->RunRequest(request, stopped, configuration);
    return client.ReadAnswer();
  }
  RelayStatusMap Stored() { return *statuses.Lock(); }

  std::unique_ptr<RelayRegistrationList> list;
  MutexGuarded<RelayStatusMap> statuses;
  JSONBodyBudget bodies{JSONBodyBudget::kRelayCapacityBytes, 0};
  std::unique_ptr<IncomingRelayStatusPlugIn> plugIn;
};

// A child relay's document is kept for itself and the computers below it; another computer's entry
// is dropped with a line. A later document replaces a computer's sites; one document naming a
// computer twice stores both elements' sites.
TEST_F(IncomingRelayStatusPlugInTest, AChildsStatusIsMergedForItselfAndTheComputersBelowIt) {
  ServerLog log;
  const std::string document =
      "[" + Element(7, "a", 1) + "," + Element(8, "a", 3) + "," + Element(9, "a", 5) + "]";
  const ClientAnswer posted = Send("POST", Deflated(document), "Content-Encoding: deflate\r\n");
  EXPECT_EQ(posted.status, 200);
  EXPECT_TRUE(posted.complete);
  EXPECT_EQ(posted.body, "");
  EXPECT_EQ(posted.Header("Content-Type"), "");
  EXPECT_EQ(Stored(), (RelayStatusMap{{7, Sites({{"a", 1}})}, {8, Sites({{"a", 3}})}}));
  EXPECT_THAT(log.LinesWith("dropped"),
              ElementsAre("debug: Relay status from 127.0.0.2: dropped 1 entries for computers "
                          "not below it"));

  EXPECT_EQ(Send("POST", "[" + Element(8, "b", 4) + "]").status, 200);
  EXPECT_EQ(Stored(), (RelayStatusMap{{7, Sites({{"a", 1}})}, {8, Sites({{"b", 4}})}}));

  EXPECT_EQ(Send("POST", "[" + Element(8, "a", 3) + "," + Element(8, "b", 4) + "]").status, 200);
  EXPECT_EQ(Stored(), (RelayStatusMap{{7, Sites({{"a", 1}})}, {8, Sites({{"a", 3}, {"b", 4}})}}));
}

// Only a POST from a current child relay's address is read: GET is 405, a plain computer or a
// stranger gets 403, each with an empty body and the map untouched; each refused address is said
// once on "critical".
TEST_F(IncomingRelayStatusPlugInTest, OnlyPostsFromAChildRelayAreRead) {
  ServerLog log;
  const std::string document = "[" + Element(7, "a", 1) + "," + Element(8, "a", 3) + "]";
  const ClientAnswer get = Send("GET", "");
  EXPECT_EQ(get.status, 405);
  EXPECT_TRUE(get.complete);
  EXPECT_EQ(get.body, "");
  for (const char* from : {"127.0.0.3", "127.0.0.5", "127.0.0.8"}) {
    SCOPED_TRACE(from);
    const ClientAnswer refused = Send("POST", document, "", from);
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(refused.complete);
    EXPECT_EQ(refused.body, "");
    // No request to authenticate: a child's requester keeps its roads as they are.
    EXPECT_EQ(refused.Header("x-tarvok-authenticating"), "false");
    EXPECT_EQ(Send("POST", document, "", from).status, 403);
  }
  EXPECT_THAT(Stored(), IsEmpty());
  const std::vector<std::string> said = log.LinesWith("refused: no child relay");
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[0],
            "critical: Relay status from 127.0.0.3 refused: no child relay is registered at "
            "that address (a child relay is known here once its own client's registration has "
            "gone through this relay up to the top of the tree)");
}

// Senders of ever new addresses cannot write a line per post: the first 256 addresses are named,
// then one line says that the others are not.
TEST_F(IncomingRelayStatusPlugInTest, RefusedSendersAreNamedUpToABound) {
  ServerLog log;
  for (int i = 0; i < 300; ++i) {
    const std::string from = "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    EXPECT_EQ(Send("POST", "[]", "", from.c_str()).status, 403);
  }
  EXPECT_EQ(Send("POST", "[]", "", "127.1.0.1").status, 403);
  EXPECT_EQ(log.LinesWith("refused: no child relay").size(), 256u);
  EXPECT_THAT(log.LinesWith("not named"),
              ElementsAre("critical: Relay status refused from more than 256 addresses: the "
                          "others are not named"));
}

// A body that is no relay status document gets 400 with an empty body and a "debug" line naming the
// failure, and changes nothing; the next request is taken as usual.
TEST_F(IncomingRelayStatusPlugInTest, AMalformedDocumentIsRefusedWithFourHundred) {
  ServerLog log;
  const RelayStatusMap before{{7, Sites({{"a", 1}})}};
  *statuses.Lock() = before;
  const struct {
    const char* name;
    std::string body;
    std::string headers;
    const char* failure;
  } kCases[] = {
      {"Empty", "", "", "NoJSONValue"},
      {"NotAnArray", "{}", "", "JSONTypeMismatch"},
      {"StatusIsAnObject", R"([{"ComputerID":7,"Status":{}}])", "", "JSONTypeMismatch"},
      {"VersionOver32Bits",
       R"([{"ComputerID":7,"Status":[{"SiteURL":"a","SiteVersion":4294967296}]}])", "",
       "NumeralTooLarge"},
      {"NegativeComputerID", R"([{"ComputerID":-1,"Status":[]}])", "", "NumeralTooLarge"},
      {"ComputerIDOf2To63", R"([{"ComputerID":9223372036854775808,"Status":[]}])", "",
       "InvalidJSON"},
      {"Unclosed", "[", "", "InvalidJSON"},
      {"NumberOver128Characters", "[" + std::string(129, '1') + "]", "", "DataOverflow"},
      {"BrokenDeflate", "not deflated", "Content-Encoding: deflate\r\n", "ZlibError"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t linesBefore = log.LinesWith("refused").size();
    const ClientAnswer refused = Send("POST", c.body, c.headers);
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.complete);
    EXPECT_EQ(refused.body, "");
    const std::vector<std::string> lines = log.LinesWith("refused");
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_THAT(lines.back(), ::testing::StartsWith("debug: Relay status from 127.0.0.2 refused: "));
    EXPECT_THAT(lines.back(), ::testing::HasSubstr(c.failure));
    EXPECT_EQ(Stored(), before);
  }
  EXPECT_EQ(Send("POST", "[" + Element(8, "b", 2) + "]").status, 200);
}

// A document that finds the JSON body budget spent is refused as a busy server refuses: 503,
// nothing stored.
TEST_F(IncomingRelayStatusPlugInTest, ADocumentBeyondTheBodyBudgetGetsServiceUnavailable) {
  JSONBodyBudget spent(JSONBodyBudget::kBlockBytes, 0, JSONBodyBudget::kBlockBytes);
  JSONBodyShare other(spent, IPAddress());
  other.Charge(1);
  plugIn = std::make_unique<IncomingRelayStatusPlugIn>(statuses, *list, spent, false);
  EXPECT_EQ(Send("POST", "[" + Element(7, "a", 1) + "]").status, 503);
  EXPECT_TRUE(Stored().empty());
}

}  // namespace
