#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "Relay/Notification/Incoming/IncomingNotificationPlugIn.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Relay/Notification/RelayNotificationJSON.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/Platform/LoopbackPeerUID.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Relay/FakePeerAccounts.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kSiteA[] = "http://root.test:52311/sites/a";

std::string SiteNews(std::uint32_t version, std::uint32_t download) {
  RelayNotification news;
  news.localSites.emplace(CopiedUString<UTF8>(kSiteA), ManyVersion{version});
  news.indexedDownloads.insert(download);
  return RelayNotificationJSONText(news).Text().StdString();
}

std::string Deflated(const std::string& text) {
  return FilterBuffer(text.data(), text.data() + text.size());
}

void SetParentURL(const char* url) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                       "ParentRelayURL", url));
}

// Requests to "notify" from loopback clients (of the test's own account), run through the plug-in
// on the test's thread. The parent is the host of "ParentRelayURL", 127.0.0.1.
struct IncomingNotificationPlugInTest : ::testing::Test, LoopbackRequestFixture {
  IncomingNotificationPlugInTest() {
    SetParentURL("http://127.0.0.1:52311/cgi-bin/qzenterprise/clientregister.exe");
  }

  // The test's own client plays the parent on the loopback address: its account decides, although
  // its socket is this process's.
  FakePeerAccounts parentsAccount{&LoopbackPeerUID};
  IncomingNotificationQueue queue;
  JSONBodyBudget bodies{JSONBodyBudget::kRelayCapacityBytes, 0};
  IncomingNotificationPlugIn plugIn{queue, bodies, &NotificationSenderCheck::ResolveHostAddresses,
                                    &parentsAccount};

  // Sends the request and runs it; answers what the client read, or an answer with status 0 when
  // the connection closed without one.
  ClientAnswer Send(const std::string& method, const std::string& body,
                    const std::string& headers = "", const char* from = "127.0.0.1") {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client,
        method + " /notify HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body,
        from);
    plugIn.RunRequest(request, stopped, configuration);
    return client.ReadAnswer();
  }
  // The JSON of the news waiting, empty when none.
  std::string Pending() {
    const std::unique_ptr<RelayNotification> taken = queue.TakePending();
    return taken == nullptr ? std::string() : RelayNotificationJSONText(*taken).Text().StdString();
  }
};

// The parent's news is merged into the queue and answered with an empty 200, plain or deflated
// with the encoding written in any letter case; two posts before a take merge (the later version
// of a site wins, the sets are united).
TEST_F(IncomingNotificationPlugInTest, TheParentsNewsIsMergedIntoTheQueue) {
  const ClientAnswer first = Send("POST", SiteNews(5, 1));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Length"), "0");
  EXPECT_EQ(first.Header("Content-Type"), "");
  EXPECT_EQ(Send("POST", Deflated(SiteNews(3, 2)), "Content-Encoding: DeFlate\r\n").status, 200);
  RelayNotification expected;
  expected.localSites.emplace(CopiedUString<UTF8>(kSiteA), ManyVersion{3});
  expected.indexedDownloads = {1, 2};
  EXPECT_EQ(Pending(), RelayNotificationJSONText(expected).Text().StdString());
}

// Only a POST is taken, and only from the parent or an allowed subnet; a refused sender gets 403
// and a "critical" line before its body is read, and nothing is queued.
TEST_F(IncomingNotificationPlugInTest, OnlyPostsFromTheParentOrAllowedSendersAreTaken) {
  ServerLog log;
  const ClientAnswer get = Send("GET", "");
  EXPECT_EQ(get.status, 405);
  EXPECT_TRUE(get.complete);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.Header("x-tarvok-itclient-status"), "");

  const ClientAnswer stranger = Send("POST", SiteNews(5, 1), "", "127.0.0.3");
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.body, "");
  EXPECT_THAT(log.LinesWith("Refused"),
              ElementsAre("critical: Refused notification from 127.0.0.3"));
  EXPECT_EQ(Pending(), "");

  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Notify", "AllowedSenders",
                                       "127.0.0.0/29"));
  EXPECT_EQ(Send("POST", SiteNews(5, 1), "", "127.0.0.3").status, 200);
  EXPECT_NE(Pending(), "");
}

// 127.0.0.1 is any local program's address: a sender there is the parent only when the setting
// names that host and a local client account owns the sender's socket.
TEST_F(IncomingNotificationPlugInTest, ALoopbackSenderIsTheParentOnlyAsALocalClientAccount) {
  ServerLog log;
  std::uint32_t owner = 65534;
  parentsAccount.SetAnswer([&owner](int) { return std::optional<std::uint32_t>(owner); });
  EXPECT_EQ(Send("POST", SiteNews(5, 1)).status, 403);
  SetParentURL("");
  EXPECT_EQ(Send("POST", SiteNews(5, 1)).status, 403);
  owner = 0;
  EXPECT_EQ(Send("POST", SiteNews(5, 1)).status, 403);
  EXPECT_THAT(log.LinesWith("Refused"),
              ElementsAre("critical: Refused notification from 127.0.0.1",
                          "critical: Refused notification from 127.0.0.1",
                          "critical: Refused notification from 127.0.0.1"));
  EXPECT_EQ(Pending(), "");

  SetParentURL("http://127.0.0.1:52311/cgi-bin/qzenterprise/clientregister.exe");
  EXPECT_EQ(Send("POST", SiteNews(5, 1)).status, 200);
  EXPECT_NE(Pending(), "");
}

// A body that yields no news is the client's failure: the request ends with 400 (when the answer
// can still be sent), a "debug" line naming the failure and a closed connection, and queues
// nothing: an empty body, JSON of the wrong kind, a number of more than 128 characters, a body
// over the size limit as sent or once inflated (1 MB here; 2 MiB deflate to about 2 KB).
TEST_F(IncomingNotificationPlugInTest, ABadBodyClosesTheConnectionAndQueuesNothing) {
  ASSERT_TRUE(
      WriteConfigurationNumber(kClientSettings, "VYDRelay", "HTTPServer", "BodySizeLimit", 1));
  const std::string inflatesToTwoMiB =
      Deflated("{\"a\":\"" + std::string(2 << 20, 'x') + "\"}");
  ASSERT_LT(inflatesToTwoMiB.size(), 8192u);
  struct Case {
    const char* name;
    std::string body;
    std::string headers;
    const char* logged;
  } const cases[] = {
      {"Empty", "", "", "NoJSONValue"},
      {"NotAnObject", "[1]", "", "JSONTypeMismatch"},
      {"NumberTooLong", "{\"localSites\":" + std::string(130, '9') + "}", "", "DataOverflow"},
      {"InflatesOverTheLimit", inflatesToTwoMiB, "Content-Encoding: deflate\r\n",
       "maximum size for the HTTP body"},
      {"DeclaredOverTheLimit", "", "", "maximum size for the HTTP body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLog log;
    if (std::string(c.name) == "DeclaredOverTheLimit") {
      // A body that is not JSON: read, it would fail as such. The plug-in refuses the head's length
      // first, and its end drops what was sent (the most it drains) and closes.
      const SharingPtr<HTTPRequestParameters> request = requests.Request(
          client,
          "POST /notify HTTP/1.1\r\nHost: relay\r\nContent-Length: 1048577\r\n\r\n" +
              std::string(HTTPPlugInInterface::kMostDrainedBodyBytes, '!'),
          "127.0.0.1");
      plugIn.RunRequest(request, stopped, configuration);
      EXPECT_FALSE(request->Connection().IsOpen());
    } else {
      // The client's bad body is its own failure: 400, then the end.
      EXPECT_EQ(Send("POST", c.body, c.headers).status, 400);
    }
    EXPECT_TRUE(client.IsClosedByServer());
    EXPECT_THAT(log.LinesWith("Uncaught exception in plugin notify"),
                ElementsAre(HasSubstr(c.logged)));
    EXPECT_EQ(Pending(), "");
  }
}

// News that finds the JSON body budget spent is refused as a busy server refuses: 503, nothing
// queued, and nothing of it left held.
TEST_F(IncomingNotificationPlugInTest, NewsBeyondTheBodyBudgetGetsServiceUnavailable) {
  JSONBodyBudget spent(JSONBodyBudget::kBlockBytes, 0, JSONBodyBudget::kBlockBytes);
  JSONBodyShare other(spent, IPAddress());
  other.Charge(1);
  IncomingNotificationPlugIn busy{queue, spent, &NotificationSenderCheck::ResolveHostAddresses,
                                  &parentsAccount};
  const std::string body = SiteNews(5, 1);
  busy.RunRequest(requests.Request(client,
                                   "POST /notify HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body,
                                   "127.0.0.1"),
                  stopped, configuration);
  EXPECT_EQ(client.ReadAnswer().status, 503);
  EXPECT_EQ(Pending(), "");
  EXPECT_EQ(spent.HeldBytes(), JSONBodyBudget::kBlockBytes);
}

}  // namespace
