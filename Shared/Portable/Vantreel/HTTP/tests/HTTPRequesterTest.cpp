#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTP200ResponseReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "Shared/Portable/Vantreel/HTTP/tests/HTTPClientTestSupport.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HTTP/ScriptedRequester.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

class HTTPRequesterTest : public testing::Test {
 protected:
  ScratchDirectory scratch_;
  FakeParentServer server_;
  HTTPRequester requester_;
};

// The plain operations hand every status to the caller's receiver; the recording ones accept only
// a 200.
TEST_F(HTTPRequesterTest, OnlyTheRecordingOperationsJudgeTheStatus) {
  server_.SetDefaultReply(FakeReply::Answer(404, "Not Found", "missing", {"X-Why: gone"}));
  HTTPResponse response;
  HTTPResponseMaker maker(response);
  requester_.SendGetRequest(server_.URL("/x"), maker, HTTPHeaderMap(), nullptr, false,
                            HTTPRequestOptions());
  EXPECT_EQ(response.StatusCode(), 404);
  EXPECT_EQ(response.Body(), "missing");
  EXPECT_EQ(response.Headers().FindFirst("x-why"), "gone");

  try {
    requester_.SendGetForText(server_.URL("/x"), false, HTTPHeaderMap());
    ADD_FAILURE() << "raised nothing";
  } catch (const UnexpectedHTTPResponse& failure) {
    EXPECT_EQ(failure.StatusCode(), 404);
    EXPECT_STREQ(failure.what(), "Unexpected HTTP response: 404 Not Found");
  }
  EXPECT_THROW(requester_.SendPostForText(server_.URL("/x"), "b", HTTPHeaderMap(), nullptr, false,
                                          HTTPRequestOptions()),
               UnexpectedHTTPResponse);
}

TEST_F(HTTPRequesterTest, RecordingOperationsReturnTheWholeAnswer) {
  server_.SetDefaultReply(FakeReply::Answer(200, "OK", "answer", {"X-Kind: text"}));
  const HTTPResponse got = requester_.SendGetForText(server_.URL("/get"), false, HTTPHeaderMap());
  EXPECT_EQ(got.StatusCode(), 200);
  EXPECT_EQ(got.Body(), "answer");
  EXPECT_EQ(got.Headers().FindFirst("x-kind"), "text");

  const HTTPResponse posted = requester_.SendPostForText(
      server_.URL("/post"), "", Fields({"X-Caller", "1"}), nullptr, false, HTTPRequestOptions());
  EXPECT_EQ(posted.Body(), "answer");

  const std::string fileBytes(10000, 'f');
  WriteFile(scratch_.Path("upload.bin"), fileBytes);
  requester_.SendPostFromFile(server_.URL("/file"), scratch_.Location("upload.bin"),
                              HTTPHeaderMap(), HTTPRequestOptions());
  EXPECT_THROW(requester_.SendPostFromFile(server_.URL("/file"), scratch_.Location("none"),
                                           HTTPHeaderMap(), HTTPRequestOptions()),
               FileNotFoundError);

  HTTPResponse ignored;
  HTTPResponseMaker maker(ignored);
  requester_.SendPostRequest(server_.URL("/raw"), "raw", maker, HTTPHeaderMap(), nullptr);

  const std::vector<FakeRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].RequestLine(), "GET /get HTTP/1.1");
  EXPECT_EQ(requests[1].RequestLine(), "POST /post HTTP/1.1");
  EXPECT_EQ(requests[1].Field("Content-Length"), "0");
  EXPECT_FALSE(requests[1].Field("Content-Type").has_value());
  EXPECT_EQ(requests[1].Field("X-Caller"), "1");
  EXPECT_EQ(requests[2].body, fileBytes);
  EXPECT_EQ(requests[3].body, "raw");
}

// A 200's body goes to the receiver set on it; any other status raises before a byte of the body
// is passed on.
TEST_F(HTTPRequesterTest, HTTP200ReceiverPassesOnlyABodyOf200) {
  std::string body;
  StringReceiver bodyText(body);
  HTTP200ResponseReceiver only200;
  only200.SetBodyReceiver(bodyText);
  server_.Enqueue(FakeReply::Answer(200, "OK", "good"));
  server_.Enqueue(FakeReply::Answer(500, "Internal Server Error", "bad"));
  requester_.SendGetRequest(server_.URL("/x"), only200, HTTPHeaderMap(), nullptr, false,
                            HTTPRequestOptions());
  EXPECT_EQ(body, "good");
  body = "untouched";
  try {
    requester_.SendGetRequest(server_.URL("/x"), only200, HTTPHeaderMap(), nullptr, false,
                              HTTPRequestOptions());
    ADD_FAILURE() << "raised nothing";
  } catch (const UnexpectedHTTPResponse& failure) {
    EXPECT_EQ(failure.StatusCode(), 500);
  }
  EXPECT_EQ(body, "untouched");
}

// A POST or GET through the seam and the client, its bounds at a scale that runs in seconds (a
// least rate of 20 KiB/s judged each second, an inactivity time-out of a second, a deadline of 4 s
// and the body's time at the least rate). Once the server took the whole request, its work until it
// answers is bounded by the deadline alone, also after a redirect; a server that takes the body
// above the least rate keeps it, though its kernel acknowledges in bursts seconds apart. Each ends
// in one request, answered: a road would post nothing twice. Below the least rate, silent past the
// deadline, or silent past the inactivity time-out without a deadline (past the least rate's
// window without either), the exchange still fails.
TEST_F(HTTPRequesterTest, AServerThatTookTheRequestHasItsDeadlineToAnswer) {
  const ScopedClock machine{Clock::System()};
  using std::chrono::milliseconds;
  FakeReply late = FakeReply::Answer(200, "OK", "taken");
  late.delay = milliseconds(2500);
  const FakeReply taken = FakeReply::Answer(200, "OK", "taken");
  constexpr std::size_t kLarge = 256 * 1024;
  const struct {
    const char* name;
    const char* method;
    std::size_t bodyBytes;
    // The bytes the server reads of a body every 100 ms (0: as they come).
    std::size_t readEveryTenth;
    std::vector<FakeReply> replies;
    bool deadline;
    std::int64_t inactivity;
    // A pattern of the failure; none: answered after one request.
    const char* failure;
  } cases[] = {
      {"APostAnsweredAfterAWindow", "POST", 2000, 0, {late}, true, 1'000'000, nullptr},
      {"AGetAnsweredAfterAWindow", "GET", 0, 0, {late}, true, 1'000'000, nullptr},
      {"ARedirectedPostAnsweredAfterAWindow",
       "POST",
       2000,
       0,
       {FakeReply::Redirect(307, "/next"), late},
       true,
       1'000'000,
       nullptr},
      // Some 44,000 bytes a second, twice the least rate.
      {"ABodyTakenAboveTheLeastRate", "POST", kLarge, 4400, {taken}, true, 1'000'000, nullptr},
      {"ABodyTakenBelowTheLeastRate",
       "POST",
       kLarge,
       440,
       {taken},
       true,
       1'000'000,
       "HTTP Error 28: Timeout was reached: the exchange moved [0-9]+ bytes in 1000 ms, less than "
       "its least rate of 20480 bytes per second"},
      {"SilentPastTheDeadline",
       "POST",
       2000,
       0,
       {FakeReply::Silence()},
       true,
       1'000'000,
       "HTTP Error 28: Timeout was reached: the exchange passed its deadline of 4097 ms"},
      {"SilentWithoutADeadline",
       "POST",
       2000,
       0,
       {FakeReply::Silence()},
       false,
       1'000'000,
       "HTTP Error 28: Timeout was reached: the server took the request and sent no answer for "
       "1000 ms"},
      {"SilentWithNeitherBound",
       "POST",
       2000,
       0,
       {FakeReply::Silence()},
       false,
       0,
       "HTTP Error 28: Timeout was reached: the exchange moved [0-9]+ bytes in 1000 ms, less than "
       "its least rate of 20480 bytes per second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A parent of its own: one cut off may still read the rest of what its kernel holds.
    FakeParentServer server;
    server.TakeBodiesAt(c.readEveryTenth, milliseconds(100));
    for (const FakeReply& reply : c.replies) {
      server.Enqueue(reply);
    }
    HTTPRequestOptions options;
    options.inactivityTimeout = c.inactivity;
    options.bounds.leastBytesPerSecond = 20 * 1024;
    options.bounds.leastRateWindow = 1'000'000;
    options.bounds.deadline = c.deadline ? 4'000'000 : 0;
    options.bounds.deadlineBodyBytesPerSecond = 20 * 1024;
    const std::string body(c.bodyBytes, 'b');
    ConstDataReader reader{UText<UTF8>(body)};
    HTTPResponse response;
    HTTPResponseMaker maker(response);
    try {
      requester_.Request(c.method, CopiedUString<UTF8>(server.URL("/batch")), maker, reader,
                         body.size(), HTTPHeaderMap(), nullptr, false, true, options);
      EXPECT_EQ(c.failure, nullptr) << "answered";
      EXPECT_EQ(response.Body(), "taken");
      EXPECT_EQ(server.Requests().size(), c.replies.size());
      EXPECT_EQ(server.Requests().back().body, body);
    } catch (const curl::Error& failure) {
      ASSERT_NE(c.failure, nullptr) << failure.what();
      EXPECT_THAT(failure.what(), testing::MatchesRegex(c.failure));
    }
  }
}

// Every request that sets nothing gets the same bounds, by figure, so that a default that drifts
// (an answer limit lifted, a least rate dropped) fails here and not only where some road notices.
TEST(AnswerBoundsDefaults, HoldTheirFigures) {
  const AnswerBounds bounds = HTTPRequestOptions().bounds;
  EXPECT_EQ(bounds.answerLimitBytes, 1'048'576u);
  EXPECT_EQ(bounds.leastBytesPerSecond, 1024u);
  EXPECT_EQ(bounds.leastRateWindow, 30'000'000);
  EXPECT_EQ(bounds.deadline, 0);
  EXPECT_EQ(bounds.deadlineBodyBytesPerSecond, 0u);
  const AnswerBounds exchange = ExchangeOptions().bounds;
  EXPECT_EQ(exchange.answerLimitBytes, 1'048'576u);
  EXPECT_EQ(exchange.deadline, 60'000'000);
  EXPECT_EQ(exchange.deadlineBodyBytesPerSecond, 1024u);
  // 60 s and a 2048-byte body at 1024 bytes a second.
  EXPECT_EQ(exchange.DeadlineFor(2048), 62'000'000);
  EXPECT_EQ(bounds.DeadlineFor(2048), 0);
  // An answer of 10,240 bytes expected adds its 10 s, and a body its own time on top.
  const AnswerBounds expecting = ExchangeOptions(10'240).bounds;
  EXPECT_EQ(expecting.deadline, 70'000'000);
  EXPECT_EQ(expecting.DeadlineFor(2048), 72'000'000);
}

// The default answer limit holds at the seam, whatever carries the request: the real client and a
// fake transport alike take exactly 1 MiB and refuse one byte more before the receiver sees it.
TEST_F(HTTPRequesterTest, DefaultAnswerLimitHoldsForEveryRequester) {
  const auto check = [this](HTTPRequester& requester, std::string& answer) {
    for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
      SCOPED_TRACE(size);
      answer.assign(size, 'a');
      server_.SetDefaultReply(FakeReply::Answer(200, "OK", answer));
      std::string received;
      StringReceiver body(received);
      HTTP200ResponseReceiver only200;
      only200.SetBodyReceiver(body);
      if (size <= kDefaultAnswerLimitBytes) {
        requester.SendGetRequest(server_.URL("/big"), only200, HTTPHeaderMap(), nullptr, false,
                                 HTTPRequestOptions());
        EXPECT_EQ(received.size(), size);
        EXPECT_EQ(
            requester.SendGetForText(server_.URL("/big"), false, HTTPHeaderMap()).Body().Length(),
            size);
        continue;
      }
      EXPECT_THROW(requester.SendGetRequest(server_.URL("/big"), only200, HTTPHeaderMap(), nullptr,
                                            false, HTTPRequestOptions()),
                   HTTPAnswerTooLarge);
      EXPECT_LE(received.size(), kDefaultAnswerLimitBytes);
      EXPECT_THROW(requester.SendGetForText(server_.URL("/big"), false, HTTPHeaderMap()),
                   HTTPAnswerTooLarge);
    }
  };
  std::string served;
  check(requester_, served);
  FakeClock clock;
  const ScopedClock installed(clock);
  std::string scriptedAnswer;
  // The script is set from the answer the check chose, before each request.
  struct Following : ScriptedRequester {
    using ScriptedRequester::ScriptedRequester;
    std::string* answer = nullptr;
    void Transport(UText<UTF8> method, CopiedUString<UTF8> url, BoundedAnswer& receiver,
                   std::uint64_t bodyLength, const HTTPHeaderMap& headers, Interruptor* interruptor,
                   bool downstream, bool tlsPolicy, const HTTPRequestOptions& options) override {
      ScriptedRequester::answer = {{0, *answer}};
      ScriptedRequester::Transport(method, std::move(url), receiver, bodyLength, headers,
                                   interruptor, downstream, tlsPolicy, options);
    }
  } following(clock);
  following.answer = &scriptedAnswer;
  check(following, scriptedAnswer);
}

// A fake transport keeps the deadline and the least rate too, with the real client's failures;
// the slowest honest exchange (a body sent, an answer trickled, each just at the least rate), one
// whose server works on the whole body for longer than a window, and a throttled one pass.
TEST(ScriptedRequesterBounds, KeepTheDeadlineAndTheLeastRate) {
  FakeClock clock;
  const ScopedClock installed(clock);
  struct Case {
    const char* name;
    std::int64_t deadline;
    bool throttled;
    std::size_t uploadBytes;
    std::int64_t uploadPause;
    std::int64_t answerPause;
    std::vector<ScriptedRequester::Piece> answer;
    const char* failure;  // none: passes
  };
  const std::string second(1024, 'x');
  const std::vector<Case> cases = {
      {"past the deadline",
       1'000'000,
       false,
       0,
       0,
       0,
       {{1'500'000, "late"}},
       "HTTP Error 28: Timeout was reached: the exchange passed its deadline of 1000 ms"},
      {"the deadline grows with the body",
       1'000'000,
       false,
       4096,
       1'000'000,
       0,
       {{0, "in time"}},
       nullptr},
      {"the server's work on the whole body, within the deadline",
       60'000'000,
       false,
       2048,
       0,
       45'000'000,
       {{0, "taken"}},
       nullptr},
      {"the server's work past the deadline",
       60'000'000,
       false,
       2048,
       0,
       63'000'000,
       {{0, "taken"}},
       "HTTP Error 28: Timeout was reached: the exchange passed its deadline of 62000 ms"},
      {"a window short of the least rate",
       0,
       false,
       0,
       0,
       0,
       {{1'000'000, "early"}, {30'000'000, "late"}},
       "HTTP Error 28: Timeout was reached: the exchange moved 11 bytes in 30000 ms, less than its "
       "least rate of 1024 bytes per second"},
      {"an answer at the least rate", 0, false, 0, 0, 0,
       std::vector<ScriptedRequester::Piece>(95, {1'000'000, second}), nullptr},
      {"an upload at the least rate", 0, false, 96 * 1024, 1'000'000, 0, {{0, "done"}}, nullptr},
      {"a throttled answer", 0, true, 0, 0, 0, {{1'000'000, "a"}, {90'000'000, "b"}}, nullptr},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    ScriptedRequester requester(clock);
    requester.uploadPause = each.uploadPause;
    requester.answerPause = each.answerPause;
    requester.answer = each.answer;
    HTTPRequestOptions options;
    options.bounds.deadline = each.deadline;
    options.bounds.deadlineBodyBytesPerSecond = 1024;
    if (each.throttled) {
      options.throttle.bytesPerSecond = 1;
    }
    const std::string upload(each.uploadBytes, 'u');
    std::string received;
    StringReceiver body(received);
    HTTP200ResponseReceiver only200;
    only200.SetBodyReceiver(body);
    try {
      requester.SendPostRequest("http://fake.test/x", UText<UTF8>(upload), only200, HTTPHeaderMap(),
                                nullptr, options);
      EXPECT_EQ(each.failure, nullptr) << "raised nothing";
      EXPECT_EQ(requester.uploaded, upload);
    } catch (const curl::Error& failure) {
      ASSERT_NE(each.failure, nullptr) << failure.what();
      EXPECT_EQ(failure.Code(), 28);
      EXPECT_STREQ(failure.what(), each.failure);
    }
  }
}

}  // namespace
