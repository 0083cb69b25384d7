#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Relay/Downloads/Fetch/RelayUpstreamDownloadRequester.h"
#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"
#include "tests/fakes/Downloads/RecordingDownloadRequests.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/ListeningEndpoints.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Threads/ThreadInterruptor.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HTTP/FixedRequesterPolicy.h"
#include "tests/fakes/HTTP/TimeScaledRequester.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using T = DownloadRequestTarget;

std::string Text(const T& target) { return FormatDownloadRequestTarget(target).Text().StdString(); }

// "Server1" is a fake on 127.0.0.1 given with its trailing "/"; each request runs on the test's
// thread.
class RelayUpstreamDownloadRequesterTest : public ::testing::Test {
 protected:
  RelayUpstreamDownloadRequesterTest() {
    EXPECT_TRUE(WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1",
                                         parent.URL("/")));
  }
  void Post(const std::vector<T>& targets, const std::string& reply) {
    parent.Enqueue(FakeReply::Answer(200, "OK", reply));
    requester.PostDownloadRequest(targets, interruptor);
  }

  bool openSSL = (StartOpenSSLForTest(), true);
  ScratchDirectory scratch;
  LogManagerRecording log{kCriticalChannel};
  Event stop;
  FixedRequesterPolicy requesterPolicy;
  RelayHTTPRequester http{requesterPolicy, requesterPolicy, stop};
  // Notes the options of each request.
  TimeScaledRequester noted{http, 1};
  RecordingDownloadRequests manager;
  RelayUpstreamDownloadRequester requester{manager, noted};
  ThreadInterruptor interruptor;
  FakeParentServer parent;
};

const T kURLRequest = T::URLRequest(17);
const T kIndexed = T::Indexed(17, 2, "http://h/f");

TEST_F(RelayUpstreamDownloadRequesterTest, PostsTheTargetsAndQueuesOnlyWhatTheParentHas) {
  const T other = T::Indexed(9, 1, "http://h/o");
  Post({kURLRequest, kIndexed},
       "0\naid=17,index=2,hash=null,status=Available\naid=9,index=1,hash=null,status=Available\n"
       "aid=17,index=null,hash=null,status=InProcess\n");
  ASSERT_EQ(parent.Requests().size(), 1u);
  const FakeRequest sent = parent.Requests()[0];
  EXPECT_EQ(sent.RequestLine(), "POST /DownloadRequest HTTP/1.1");
  EXPECT_EQ(sent.body,
            "0\naid=17,index=null,sha1=null,size=null,url=null\n"
            "aid=17,index=2,sha1=null,size=null,url=http%3a%2f%2fh%2ff\n");
  EXPECT_THAT(manager.queued, ElementsAre(ElementsAre(Text(kIndexed))));
  EXPECT_THAT(manager.modes, ElementsAre(QueueMode::kRetryNow));
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(RelayUpstreamDownloadRequesterTest, AnswersQueueByTheirStatusAndKey) {
  const std::string sha1(40, 'a');
  const T dynamic = T::Dynamic(5, HashValueFromHex(sha1, kSHA1NID), 3, UText<UTF8>("http://h/d1"));
  const T sameKey = T::Dynamic(5, HashValueFromHex(sha1, kSHA1NID), 3, UText<UTF8>("http://h/d2"));
  struct Case {
    const char* name;
    std::vector<T> targets;
    std::string reply;
    std::vector<std::string> queued;
  };
  const Case cases[] = {
      {"a URL request answered with its own line",
       {kURLRequest},
       "0\naid=17,index=null,hash=null,status=Available\n",
       {Text(kURLRequest)}},
      {"everything in process",
       {kURLRequest, kIndexed},
       "0\naid=17,index=null,hash=null,status=InProcess\naid=17,index=2,hash=null,status="
       "InProcess\n",
       {}},
      {"two targets of one key queue the first",
       {dynamic, sameKey},
       "0\naid=5,index=null,sha1=" + sha1 + ",status=Available\n",
       {Text(dynamic)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.queued.clear();
    Post(c.targets, c.reply);
    EXPECT_THAT(manager.queued, ElementsAre(c.queued));
  }
}

// Each target the parent has goes back with the address that asked for it; one asked by nobody
// named is the relay's own.
TEST_F(RelayUpstreamDownloadRequesterTest, TheTargetsTheParentHasGoBackWithTheirRequesters) {
  const T other = T::Indexed(9, 1, "http://h/o");
  const T third = T::Indexed(9, 2, "http://h/t");
  const ClientAddressKey child = ClientAddressKey::Of(IPAddress(UText<UTF8>("127.1.0.2")));
  parent.Enqueue(FakeReply::Answer(200, "OK",
                                   "0\naid=17,index=2,hash=null,status=Available\naid=9,index=1,"
                                   "hash=null,status=Available\naid=9,index=2,hash=null,status="
                                   "Available\n"));
  requester.PostDownloadRequest({kIndexed, other, third}, interruptor, {child, kRelayItself});
  EXPECT_THAT(manager.queued,
              ElementsAre(ElementsAre(Text(other), Text(third)), ElementsAre(Text(kIndexed))));
  EXPECT_THAT(manager.requesters, ElementsAre(kRelayItself, child));
}

// The failures of one outage are said once: the first on "critical" (the parent requester's own
// line where it said the exchange's failure), the next ones not; once a request succeeded, the
// next failure is said again.
TEST_F(RelayUpstreamDownloadRequesterTest, AFailedRequestQueuesNothingAndIsSaidOnceAnOutage) {
  const auto failedExchange = MatchesRegex(
      " *Exchange with the parent relay at http://127\\.0\\.0\\.1:[0-9]+/"
      "DownloadRequest failed: the parent answered 500 Internal Server Error "
      "\\(setting __Relay_Control_Server1\\)");
  for (int round = 0; round < 3; ++round) {
    parent.Enqueue(FakeReply::Answer(500, "Internal Server Error"));
    requester.PostDownloadRequest({kIndexed}, interruptor);
  }
  // Answered, but with a reply that does not read: the same outage.
  Post({kIndexed}, "0\naid=17,index=2,hash=null,status=Done\n");
  EXPECT_THAT(manager.queued, IsEmpty());
  EXPECT_THAT(log.Messages(), ElementsAre(failedExchange));
  EXPECT_FALSE(requester.IsParentAnswering());

  Post({kIndexed}, "0\naid=17,index=2,hash=null,status=InProcess\n");
  EXPECT_TRUE(requester.IsParentAnswering());
  Post({kIndexed}, "0\naid=17,index=2,hash=null,status=Done\n");
  Post({kIndexed}, "0\naid=17,index=2,hash=null,status=Done\n");
  EXPECT_THAT(log.Messages(),
              ElementsAre(failedExchange,
                          "UpstreamDownloadRequester: download request to parent failed: "
                          "aid=17,index=2,hash=null,status=Done"));
}

// An answer that names none of the targets asked (an empty list, a body that is no list) gives no
// word to wait for: the targets go back to be fetched at once, each with its requester, and the
// parent counts as not answering; said once, with the parent's URL, until an answer names one.
TEST_F(RelayUpstreamDownloadRequesterTest, AnAnswerNamingNoTargetAskedHasThemFetchedAtOnce) {
  const T other = T::Indexed(9, 1, "http://h/o");
  const ClientAddressKey child = ClientAddressKey::Of(IPAddress(UText<UTF8>("127.1.0.2")));
  const std::string said = "UpstreamDownloadRequester: download request to parent failed: the "
                           "parent at " + parent.URL("/DownloadRequest") +
                           " named none of the 2 targets asked";
  for (const char* reply : {"OK", "0\n", "0\naid=9,index=7,hash=null,status=Available\n"}) {
    SCOPED_TRACE(reply);
    manager.queued.clear();
    manager.modes.clear();
    manager.requesters.clear();
    parent.Enqueue(FakeReply::Answer(200, "OK", reply));
    requester.PostDownloadRequest({kIndexed, other}, interruptor, {child});
    EXPECT_THAT(manager.queued, ElementsAre(ElementsAre(Text(other)), ElementsAre(Text(kIndexed))));
    EXPECT_THAT(manager.modes, ElementsAre(QueueMode::kRetryNow, QueueMode::kRetryNow));
    EXPECT_THAT(manager.requesters, ElementsAre(kRelayItself, child));
    EXPECT_FALSE(requester.IsParentAnswering());
  }
  EXPECT_THAT(log.Messages(), ElementsAre(said));
  Post({kIndexed}, "0\naid=17,index=2,hash=null,status=InProcess\n");
  EXPECT_TRUE(requester.IsParentAnswering());
  EXPECT_TRUE(requester.HasParent());
  EXPECT_TRUE(WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1",
                                       " "));
  EXPECT_FALSE(requester.HasParent());
  EXPECT_FALSE(requester.IsParentAnswering());
}

// A parent URL that names this relay itself is no parent: nothing is sent, and the targets are
// fetched here at once, each with its requester; the requester's line defers to the one that says
// the loop.
TEST_F(RelayUpstreamDownloadRequesterTest, AParentURLNamingThisRelayHasTheTargetsFetchedAtOnce) {
  ListeningEndpoints own;
  own.Set({{IPAddress(UText<UTF8>("127.0.0.1")), static_cast<std::uint16_t>(parent.Port())}});
  RelayHTTPRequester looping{requesterPolicy, requesterPolicy, stop, CurrentClock(), &own};
  RelayUpstreamDownloadRequester itself{manager, looping};
  const ClientAddressKey child = ClientAddressKey::Of(IPAddress(UText<UTF8>("127.1.0.2")));
  itself.PostDownloadRequest({kIndexed}, interruptor, {child});
  itself.PostDownloadRequest({kIndexed}, interruptor, {child});
  EXPECT_THAT(parent.Requests(), IsEmpty());
  EXPECT_THAT(manager.queued,
              ElementsAre(ElementsAre(Text(kIndexed)), ElementsAre(Text(kIndexed))));
  EXPECT_THAT(manager.modes, ElementsAre(QueueMode::kRetryNow, QueueMode::kRetryNow));
  EXPECT_THAT(manager.requesters, ElementsAre(child, child));
  EXPECT_FALSE(itself.IsParentAnswering());
  EXPECT_THAT(log.Messages(), ElementsAre(HasSubstr("No parent relay is configured")));
}

// The exchange's deadline grows with the reply its targets may bring: a minute, and the reply's
// bound (64 KiB and 1 KiB a target) at the least rate.
TEST_F(RelayUpstreamDownloadRequesterTest, TheDeadlineGrowsWithTheReplyTheTargetsExpect) {
  std::vector<T> many;
  for (std::uint32_t index = 1; index <= kMostDownloadRequestTargets; ++index) {
    many.push_back(T::Indexed(17, index, "http://h/f"));
  }
  Post({kIndexed}, "0\n");
  Post(many, "0\n");
  const std::vector<HTTPRequestOptions> asked = noted.Asked();
  ASSERT_EQ(asked.size(), 2u);
  const auto seconds = [](std::uint64_t bytes) {
    return static_cast<std::int64_t>(bytes * kMicrosecondsPerSecond / kLeastBytesPerSecond);
  };
  EXPECT_EQ(asked[0].bounds.deadline, kExchangeDeadline + seconds((64 << 10) + (1 << 10)));
  EXPECT_EQ(asked[1].bounds.deadline,
            kExchangeDeadline + seconds((64 << 10) + kMostDownloadRequestTargets * (1 << 10)));
  EXPECT_EQ(asked[1].bounds.answerLimitBytes, (64u << 10) + kMostDownloadRequestTargets * 1024);
}

// The requester is asking from RequestFromParent until its request ended, here by a stop, which
// ends it quietly.
TEST_F(RelayUpstreamDownloadRequesterTest, IsAskingUntilTheRequestEndsAndAStopEndsItQuietly) {
  FakeReply held = FakeReply::Answer(200, "OK", "0\naid=17,index=2,hash=null,status=Available\n");
  held.held = true;
  parent.Enqueue(held);
  ThreadGroup threads;
  EXPECT_FALSE(requester.IsAsking());
  requester.RequestFromParent({kIndexed}, {}, threads, interruptor);
  EXPECT_TRUE(requester.IsAsking());
  ASSERT_TRUE(parent.WaitForRequests(1));
  EXPECT_TRUE(requester.IsAsking());
  interruptor.RequestStop();
  threads.JoinAll();
  EXPECT_FALSE(requester.IsAsking());
  EXPECT_THAT(manager.queued, IsEmpty());
  EXPECT_THAT(log.Messages(), IsEmpty());
}

// A parent that reads a request of a thousand targets and never answers is left at the
// inactivity time-out, not held to the exchange's deadline of some 19 minutes; said once, as the
// parent not answering (time scaled down thirty times: 1 s against 38 s).
TEST_F(RelayUpstreamDownloadRequesterTest, ASilentParentIsLeftAtTheInactivityTimeOut) {
  TimeScaledRequester scaled{http, 30};
  RelayUpstreamDownloadRequester silentParent{manager, scaled};
  std::vector<T> many;
  for (std::uint32_t index = 1; index <= kMostDownloadRequestTargets; ++index) {
    many.push_back(T::Indexed(17, index, "http://h/f"));
  }
  const auto start = std::chrono::steady_clock::now();
  for (int ask = 0; ask < 2; ++ask) {
    parent.Enqueue(FakeReply::Silence());
    silentParent.PostDownloadRequest(many, interruptor);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(parent.Requests().size(), 2u);
  EXPECT_TRUE(scaled.Asked()[0].bounds.silentWorkTimesOut);
  EXPECT_THAT(manager.queued, IsEmpty());
  EXPECT_FALSE(silentParent.IsParentAnswering());
  EXPECT_THAT(log.Messages(),
              ElementsAre(MatchesRegex(" *Exchange with the parent relay at http://127\\.0\\.0\\.1:"
                                       "[0-9]+/DownloadRequest failed: .*the server took the "
                                       "request and sent no answer for 1000 ms.*")));
}

// A reply may hold a line for each target asked, not more: one that runs on past 1 KiB a target
// and 64 KiB is refused by the client as it would pass that, whatever it holds.
TEST_F(RelayUpstreamDownloadRequesterTest, AReplyLongerThanItsTargetsNeedIsRefused) {
  std::string reply = "0\n";
  while (reply.size() <= (65u << 10)) {
    reply += "aid=17,index=2,hash=null,status=Available\n";
  }
  Post({kIndexed}, reply);
  EXPECT_THAT(manager.queued, IsEmpty());
  EXPECT_THAT(log.Messages(),
              ElementsAre(MatchesRegex(" *Exchange with the parent relay at http://127\\.0\\.0\\.1:"
                                       "[0-9]+/DownloadRequest failed: The answer from .* passed "
                                       "its limit of 66560 bytes \\(setting "
                                       "__Relay_Control_Server1\\)")));
}

}  // namespace
