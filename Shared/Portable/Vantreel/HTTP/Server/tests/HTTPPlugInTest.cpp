#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/FailureAnswerTable.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ResponseSenderSet.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/HTTP/ToyPlugIns.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScopedClock.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Requests from loopback clients run through plug-ins on the test's thread.
struct HTTPPlugInTest : ::testing::Test, LoopbackRequestFixture {

  SharingPtr<HTTPRequestParameters> Request(std::string_view bytes) {
    return requests.Request(client, bytes);
  }
  // A stop while the plug-in reads its body (once `reading` is set) ends the request with the
  // boundary's debug line, and the connection closes without an answer.
  void ExpectAStopWhileReadingToEndTheRequest(HTTPPlugIn& plugIn, Event& reading,
                                              ServerLog& log) {
    const SharingPtr<HTTPRequestParameters> request = Request(
        "POST /" + plugIn.Name().StdString() + " HTTP/1.1\r\nHost: relay\r\n"
        "Content-Length: 10\r\n\r\nabc");
    std::thread stopper([&] {
      EXPECT_TRUE(reading.Wait(10'000'000));
      stopped = true;
    });
    plugIn.RunRequest(request, stopped, configuration);
    stopper.join();
    EXPECT_FALSE(request->Connection().IsOpen());
    EXPECT_THAT(log.LinesWith("Exception"),
                ElementsAre("debug: HTTPPlugInAbortException in plugin " +
                            plugIn.Name().StdString() + " with client 127.0.0.2"));
    EXPECT_EQ(client.ReadToEnd(), "");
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
  ExpectAStopWhileReadingToEndTheRequest(slow, slow.reading, log);
}

// Reads its body through a stoppable exchange whose table tells the client a failure's
// description; a body "broken" raises once read.
class StoppableExchangePlugIn : public HTTPPlugIn {
 public:
  StoppableExchangePlugIn() : HTTPPlugIn("exchange", false) {
    failures_.RegisterDescribed<std::exception>(FailureClass::kInternal, "Failed: ");
  }
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override {
    RunStoppableExchange(*interface, "Exchange: ", failures_, [&] {
      reading.Set();
      std::string body;
      StringReceiver received(body);
      TransferData(*interface, received);
      if (body == "broken") {
        throw std::runtime_error("it broke");
      }
      SendHTTPResponse(interface->ResponseReceiver(), MakeTextResponse(UText<UTF8>(body)));
    });
  }
  Event reading;

 private:
  FailureAnswerTable failures_;
};

// A failure of a stoppable exchange is written and answered as its table says, and the connection
// serves on; the server's stop passes to the request's boundary, which closes without an answer.
TEST_F(HTTPPlugInTest, AStoppableExchangeAnswersItsFailuresAndLeavesTheStopToTheBoundary) {
  ServerLog log;
  StoppableExchangePlugIn exchange;
  const SharingPtr<HTTPRequestParameters> broken =
      Request("POST /exchange HTTP/1.1\r\nHost: relay\r\nContent-Length: 6\r\n\r\nbroken");
  exchange.RunRequest(broken, stopped, configuration);
  EXPECT_TRUE(broken->Connection().IsOpen());
  const ClientAnswer answer = client.ReadAnswer();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Failed: it broke");
  EXPECT_THAT(log.LinesWith("it broke"), ElementsAre("critical: Exchange: it broke"));

  ExpectAStopWhileReadingToEndTheRequest(exchange, exchange.reading, log);
  EXPECT_THAT(log.LinesWith("Exchange: "), ::testing::SizeIs(1));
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

ClientAddressKey Key(const char* address) { return ClientAddressKey::Of(IPAddress(address)); }

// The thread limit comes from "_HTTPServer_ThreadLimit_{name}" when the plug-in is made (250
// without it), and a change of the setting afterwards changes nothing until the next one is made.
TEST_F(HTTPPlugInTest, TheThreadLimitIsReadOnceFromItsSetting) {
  const auto setLimit = [](const char* name, std::int32_t limit) {
    ASSERT_TRUE(
        WriteConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", name, limit));
  };
  const ClientAddressKey peers[] = {Key("127.0.0.2"), Key("127.0.0.3"), Key("127.0.0.4")};
  EXPECT_EQ(EchoPlugIn("echo").ThreadLimit(), 250u);

  setLimit("slow", 2);
  LatchPlugIn slow("slow");
  setLimit("slow", 5);
  EXPECT_EQ(slow.ThreadLimit(), 2u);
  // Of two threads the last is the reserve, which goes to none that would tie another holder.
  const HoldLedger::HoldId first = slow.TryAcquireThread(peers[0]);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(slow.TryAcquireThread(peers[1]), 0u);
  slow.ReleaseThread(first);
  EXPECT_NE(slow.TryAcquireThread(peers[2]), 0u);
  EXPECT_EQ(LatchPlugIn("slow").ThreadLimit(), 5u);

  setLimit("closed", 0);
  LatchPlugIn closed("closed");
  EXPECT_EQ(closed.TryAcquireThread(peers[0]), 0u);
}

// Forty threads, five of them the reserve: above it anyone gets a thread; within it an address
// whose networks would then hold no more than the least other holder (a tie gets one, growth past
// the least does not); within a network alone (127.0.0.x are one /24) an address only while it
// would hold less than every other of it, never the address alone. One the reserve or the limit
// refuses takes a thread back from the biggest holder while that one would still hold more than it
// (its request ends; the running count stays). Addresses count by their networks: an IPv6 address
// with its /32 first, a mapped IPv4 address as its IPv4 one with its /24 first.
TEST_F(HTTPPlugInTest, TheLastEighthGoesToWhoWouldHoldNoMoreThanTheLeastOther) {
  struct Holding {
    const char* address;
    std::uint32_t threads;
  };
  enum class Outcome { kRefused, kGets, kTakesBack };
  struct ShareCase {
    const char* name;
    // Taken in this order, each while the rule lets it.
    std::vector<Holding> held;
    const char* asking;
    Outcome outcome;
  };
  using enum Outcome;
  const ShareCase cases[] = {
      {"AnAddressAloneStopsShortOfTheLastEighth", {{"127.0.0.2", 35}}, "127.0.0.2", kRefused},
      {"AnotherNetworkGetsTheLastEighth", {{"127.0.0.2", 35}}, "127.1.0.3", kGets},
      {"AnotherAddressOfTheNetworkAloneGetsOneBelowIt", {{"127.0.0.2", 35}}, "127.0.0.3", kGets},
      {"NoTieWithinTheNetworkAloneNorTakeBackFromOneHoldingOneMore",
       {{"127.0.0.2", 18}, {"127.0.0.3", 17}},
       "127.0.0.3",
       kRefused},
      {"AboveTheReserveTheMostHoldingGetsOne",
       {{"127.0.0.2", 30}, {"127.1.0.3", 4}},
       "127.0.0.2",
       kGets},
      {"WithinItTheMostHoldingIsRefused",
       {{"127.0.0.2", 31}, {"127.1.0.3", 4}},
       "127.0.0.2",
       kRefused},
      {"WithinItASmallerHolderGetsOne", {{"127.0.0.2", 33}, {"127.1.0.3", 2}}, "127.1.0.3", kGets},
      {"TheLastThreadGoesToAnyButTheMost",
       {{"127.0.0.2", 35}, {"127.1.0.3", 4}},
       "127.1.0.3",
       kGets},
      {"ATieWithTheLeastOtherGetsOne",
       {{"127.0.0.2", 18}, {"127.1.0.3", 17}},
       "127.1.0.3",
       kGets},
      {"NoGrowthPastTheLeastNorTakeBackFromOneHoldingOneLess",
       {{"127.0.0.2", 18}, {"127.1.0.3", 17}},
       "127.0.0.2",
       kRefused},
      {"ANewcomerThatWouldTieTheLeastGetsOne",
       {{"127.0.0.2", 34}, {"127.1.0.3", 1}},
       "127.2.0.4",
       kGets},
      {"AtTheLimitANewcomerTakesFromTheBiggest",
       {{"127.0.0.2", 35}, {"127.1.0.3", 5}},
       "127.2.0.4",
       kTakesBack},
      {"AtTheLimitTheBiggestTakesNothing",
       {{"127.0.0.2", 35}, {"127.1.0.3", 5}},
       "127.0.0.2",
       kRefused},
      {"ASlashSixtyFourIsOneAddress",
       {{"2001:db8:1:2::1", 34}, {"127.0.0.3", 2}},
       "2001:db8:1:2:ffff::99",
       kRefused},
      {"AnotherSlashSixtyFourOfItsFortyEightGetsNoReserveButTakesFromIt",
       {{"2001:db8:1:2::1", 34}, {"127.0.0.3", 2}},
       "2001:db8:1:3::1",
       kTakesBack},
      {"AnotherFortyEightOfItsAllocationGetsNoReserveButTakesFromIt",
       {{"2001:db8:1:2::1", 34}, {"127.0.0.3", 2}},
       "2001:db8:2::1",
       kTakesBack},
      {"AnotherAllocationIsAnother",
       {{"2001:db8:1:2::1", 34}, {"127.0.0.3", 2}},
       "2001:db9::1",
       kGets},
      {"AMappedAddressIsItsIPv4One",
       {{"127.0.0.2", 34}, {"127.1.0.3", 1}},
       "::ffff:127.0.0.2",
       kRefused},
  };
  ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", "slow", 40));
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    LatchPlugIn slow("slow");
    ASSERT_EQ(slow.ReserveThreads(), 5u);
    for (const Holding& holding : c.held) {
      for (std::uint32_t i = 0; i < holding.threads; ++i) {
        ASSERT_NE(slow.TryAcquireThread(Key(holding.address)), 0u);
      }
    }
    const std::uint32_t running = slow.RunningThreads();
    const bool gets = slow.TryAcquireThread(Key(c.asking)) != 0;
    EXPECT_EQ(gets, c.outcome != kRefused);
    EXPECT_EQ(slow.RunningThreads(), running + (c.outcome == kGets ? 1 : 0));
  }
}

// At the limit, a newcomer takes a thread back only from an address that would still hold more
// than it; the request taken back ends with ThreadTakenBack, answered 503 "Server too busy" as a
// refused one is, and the newcomer runs at once. Each is said once per network on "critical".
TEST_F(HTTPPlugInTest, ANewcomerTakesAThreadOnlyFromWhoWouldStillHoldMore) {
  LogRecorder log{kCriticalChannel};
  ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", "slow", 1));
  {
    LatchPlugIn one("slow");
    ASSERT_NE(one.TryAcquireThread(Key("127.0.0.2")), 0u);
    EXPECT_EQ(one.TryAcquireThread(Key("127.0.0.3")), 0u);
    EXPECT_EQ(one.TryAcquireThread(Key("127.0.0.4")), 0u);
  }
  ASSERT_EQ(log.LinesOn(kCriticalChannel).size(), 1u);
  EXPECT_THAT(log.LinesOn(kCriticalChannel)[0],
              StartsWith("Threads of plug-in slow: refused a request of 127.0.0.0/24: \"Server "
                         "too busy\""));
  log.Clear();
  ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", "slow", 3));
  LatchPlugIn three("slow");
  HoldEndSignal first;
  HoldEndSignal second;
  HoldEndSignal other;
  ASSERT_NE(three.TryAcquireThread(Key("127.0.0.2"), &first), 0u);
  ASSERT_NE(three.TryAcquireThread(Key("127.0.0.2"), &second), 0u);
  ASSERT_NE(three.TryAcquireThread(Key("127.0.0.3"), &other), 0u);
  EXPECT_NE(three.TryAcquireThread(Key("2001:db8::1")), 0u);
  EXPECT_EQ(three.RunningThreads(), 3u);
  EXPECT_EQ(log.LinesOn(kCriticalChannel),
            std::vector<std::string>{"Threads of plug-in slow: took back a running request (1 "
                                     "thread) of 127.0.0.0/24, which held the most, for a request "
                                     "of 2001:db8::/32"});
  EXPECT_TRUE(first.IsEnded() != second.IsEnded());
  EXPECT_FALSE(other.IsEnded());
  HoldEndSignal& ended = first.IsEnded() ? first : second;
  try {
    ended.RaiseWhenEnded();
    ADD_FAILURE() << "no failure raised";
  } catch (const ThreadTakenBack&) {
    const FailureAnswer answer = FailureAnswerTable().Answer(std::current_exception());
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.text.Text(), UText<UTF8>("Server too busy"));
  }
}

// The server's request counts under its connection's key: a request from another address of a
// /64, or from the mapped form of an IPv4 address, that holds the most within the reserve is
// refused ("Server too busy" queued, no thread started).
TEST_F(HTTPPlugInTest, ARequestCountsUnderItsConnectionsAddressKey) {
  ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", "slow", 40));
  for (const auto& [holder, peer] : {std::pair{"2001:db8:1:2::1", "2001:db8:1:2:ffff::99"},
                                     std::pair{"127.0.0.2", "::ffff:127.0.0.2"}}) {
    SCOPED_TRACE(peer);
    LatchPlugIn slow("slow");
    for (int i = 0; i < 34; ++i) {
      ASSERT_NE(slow.TryAcquireThread(Key(holder)), 0u);
    }
    ASSERT_NE(slow.TryAcquireThread(Key("127.0.0.3")), 0u);
    const SharingPtr<HTTPRequestParameters> request(new HTTPRequestParameters(
        AcceptedSocket(HandleHolder(), nullptr, IPAddress(peer), configuration)));
    ResponseSenderSet senders(configuration);
    ThreadGroup threads;
    // A request thread that wrongly starts ends at once.
    const std::atomic<bool> stopping{true};
    slow.HandleConnection(request, senders, stopping, configuration, threads);
    EXPECT_EQ(senders.Count(), 1u);
    EXPECT_EQ(threads.Count(), 0u);
    EXPECT_EQ(slow.RunningThreads(), 35u);
  }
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
    // Another address holds all the threads it may hold alone, the request's address one more.
    const ClientAddressKey& address = request->Connection().AddressKey();
    const ClientAddressKey other = Key("127.0.0.9");
    for (std::uint32_t i = plugIn->ReserveThreads(); i < plugIn->ThreadLimit(); ++i) {
      ASSERT_NE(plugIn->TryAcquireThread(other), 0u);
    }
    const HoldLedger::HoldId slot = plugIn->TryAcquireThread(address);
    ASSERT_NE(slot, 0u);
    std::thread thread([&] { plugIn->RequestThreadMain(request, stopped, configuration, slot); });
    thread.join();
    // The slot went back: the other address still may not take from the reserve, the request's
    // address may.
    EXPECT_EQ(plugIn->RunningThreads(), plugIn->ThreadLimit() - plugIn->ReserveThreads());
    EXPECT_EQ(plugIn->TryAcquireThread(other), 0u);
    EXPECT_NE(plugIn->TryAcquireThread(address), 0u);
  }
  EXPECT_EQ(slow.ThreadName(), "/slow/a-rather-long-path");
}

}  // namespace
