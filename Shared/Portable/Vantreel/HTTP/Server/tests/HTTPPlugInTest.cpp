#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/HTTP/ToyPlugIns.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Requests from loopback clients run through plug-ins on the test's thread.
struct HTTPPlugInTest : ::testing::Test, LoopbackRequestFixture {

  SharingPtr<HTTPRequestParameters> Request(std::string_view bytes) {
    return requests.Request(client, bytes);
  }
};

// A handler that raises after writing: the client gets the bytes, then the end of the stream, and
// the critical line names the plug-in and the client.
TEST_F(HTTPPlugInTest, AFailingHandlerLeavesACriticalLineAndAClosedConnection) {
  ServerLog log;
  ThrowerPlugIn thrower;
  const SharingPtr<HTTPRequestParameters> request =
      Request("GET /thrower HTTP/1.1\r\nHost: relay\r\n\r\n");
  thrower.RunRequest(request, stopped, configuration);
  EXPECT_FALSE(request->Connection().IsOpen());
  EXPECT_EQ(client.ReadToEnd(), "0123456789");
  EXPECT_THAT(log.LinesWith("Uncaught"),
              ElementsAre("critical: Uncaught exception in plugin thrower with client 127.0.0.2: "
                          "handler broke"));
}

// A stop while the handler waits for its body ends it with a debug line, and the connection
// closes although nothing else went wrong.
TEST_F(HTTPPlugInTest, AStopEndsTheHandlerWithADebugLineAndClosesTheConnection) {
  ServerLog log;
  SlowReaderPlugIn slow;
  const SharingPtr<HTTPRequestParameters> request =
      Request("POST /slowreader HTTP/1.1\r\nHost: relay\r\nContent-Length: 10\r\n\r\nabc");
  std::thread stopper([&] {
    EXPECT_TRUE(slow.reading.Wait(10'000'000));
    stopped = true;
  });
  slow.RunRequest(request, stopped, configuration);
  stopper.join();
  EXPECT_FALSE(request->Connection().IsOpen());
  EXPECT_THAT(log.LinesWith("Exception"),
              ElementsAre("debug: HTTPPlugInAbortException in plugin slowreader with client "
                          "127.0.0.2"));
  EXPECT_EQ(client.ReadToEnd(), "");
}

// The line that announces a request shows its URL with the secrets masked, and a handler that
// answers completely leaves the connection open.
TEST_F(HTTPPlugInTest, ARequestIsAnnouncedWithItsMaskedURL) {
  ServerLog log;
  EchoPlugIn echo;
  const SharingPtr<HTTPRequestParameters> request =
      Request("GET /echo?pwd=1&UserPassword=hidden HTTP/1.1\r\nHost: relay\r\n\r\n");
  echo.RunRequest(request, stopped, configuration);
  EXPECT_TRUE(request->Connection().IsOpen());
  EXPECT_EQ(client.ReadAnswer().body, "GET /echo?pwd=1&UserPassword=hidden");
  EXPECT_THAT(log.LinesWith("Running"),
              ElementsAre("debug: Running plugin /echo?pwd=XXXXX&UserPassword=XXXXX with client "
                          "127.0.0.2"));
  EXPECT_THAT(log.LinesWith("hidden"), IsEmpty());
}

// The thread limit comes from "_HTTPServer_ThreadLimit_{name}" when the plug-in is made (250
// without it), and a change of the setting afterwards changes nothing until the next one is made.
TEST_F(HTTPPlugInTest, TheThreadLimitIsReadOnceFromItsSetting) {
  const auto setLimit = [](const char* name, std::int32_t limit) {
    ASSERT_TRUE(
        WriteConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", name, limit));
  };
  const IPAddress peers[] = {IPAddress("127.0.0.2"), IPAddress("127.0.0.3"),
                             IPAddress("127.0.0.4")};
  EXPECT_EQ(EchoPlugIn("echo").ThreadLimit(), 250u);

  setLimit("slow", 2);
  LatchPlugIn slow("slow");
  setLimit("slow", 5);
  EXPECT_EQ(slow.ThreadLimit(), 2u);
  EXPECT_TRUE(slow.TryAcquireThread(peers[0]));
  EXPECT_TRUE(slow.TryAcquireThread(peers[1]));
  EXPECT_FALSE(slow.TryAcquireThread(peers[2]));
  slow.ReleaseThread(peers[0]);
  EXPECT_TRUE(slow.TryAcquireThread(peers[2]));
  EXPECT_EQ(LatchPlugIn("slow").ThreadLimit(), 5u);

  setLimit("closed", 0);
  LatchPlugIn closed("closed");
  EXPECT_FALSE(closed.TryAcquireThread(peers[0]));
}

// One address holds at most a quarter of the threads (at least one), whatever the others hold,
// and each address gets its own slots back; the limit in all still holds.
TEST_F(HTTPPlugInTest, OneAddressHoldsAtMostAQuarterOfTheThreads) {
  struct ShareCase {
    std::int32_t limit;
    std::uint32_t share;
  };
  const IPAddress one("127.0.0.2");
  const IPAddress v6("::1");
  for (const ShareCase& c : {ShareCase{250, 62}, ShareCase{8, 2}, ShareCase{3, 1},
                             ShareCase{1, 1}}) {
    SCOPED_TRACE(c.limit);
    ASSERT_TRUE(
        WriteConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", "slow", c.limit));
    LatchPlugIn slow("slow");
    for (std::uint32_t i = 0; i < c.share; ++i) {
      ASSERT_TRUE(slow.TryAcquireThread(one));
    }
    EXPECT_FALSE(slow.TryAcquireThread(one));
    EXPECT_EQ(slow.TryAcquireThread(v6), c.share < slow.ThreadLimit());
    slow.ReleaseThread(one);
    EXPECT_TRUE(slow.TryAcquireThread(one));
  }

  // Eight addresses of two threads each fill a limit of eight: the fifth address finds no room.
  ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", "slow", 8));
  LatchPlugIn slow("slow");
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(slow.TryAcquireThread(IPAddress(address)));
    }
  }
  EXPECT_FALSE(slow.TryAcquireThread(IPAddress("127.0.0.6")));
  slow.ReleaseThread(IPAddress("127.0.0.3"));
  EXPECT_FALSE(slow.TryAcquireThread(IPAddress("127.0.0.2")));
  EXPECT_TRUE(slow.TryAcquireThread(IPAddress("127.0.0.6")));
  EXPECT_EQ(slow.RunningThreads(), 8u);
}

// A request thread carries the request's path as its name and gives its slot back however the
// handler ends.
TEST_F(HTTPPlugInTest, ARequestThreadIsNamedAfterThePathAndFreesItsSlot) {
  ServerLog log;
  LatchPlugIn slow("slow");
  slow.Open();
  ThrowerPlugIn thrower;
  for (HTTPPlugIn* plugIn : {static_cast<HTTPPlugIn*>(&slow), static_cast<HTTPPlugIn*>(&thrower)}) {
    SCOPED_TRACE(plugIn->Name().StdString());
    const SharingPtr<HTTPRequestParameters> request =
        Request("GET /slow/a-rather-long-path?x=1 HTTP/1.1\r\nHost: relay\r\n\r\n");
    const IPAddress& peer = request->Connection().PeerAddress();
    for (std::uint32_t i = 0; i < plugIn->AddressThreadLimit(); ++i) {
      ASSERT_TRUE(plugIn->TryAcquireThread(peer));
    }
    std::thread thread([&] { plugIn->RequestThreadMain(request, stopped, configuration); });
    thread.join();
    // The slot went back to the request's address: that address may take one again.
    EXPECT_EQ(plugIn->RunningThreads(), plugIn->AddressThreadLimit() - 1);
    EXPECT_TRUE(plugIn->TryAcquireThread(peer));
  }
  EXPECT_EQ(slow.ThreadName(), "/slow/a-rather-long-path");
}

}  // namespace
