#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestSender.h"
#include "Shared/Portable/Vantreel/HTTP/tests/HTTPClientTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HeapCount.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/ScopedClock.h"

namespace {

using std::chrono::steady_clock;

class HTTPRequestSenderTest : public testing::Test {
 protected:
  // The only request the fake received.
  FakeRequest OnlyRequest() {
    const std::vector<FakeRequest> requests = server_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? FakeRequest() : requests.front();
  }
  // The curl::Error code of a request, or 0.
  std::int32_t FailureCode(const std::string& method, const std::string& url,
                           const std::string& body = "", std::string* message = nullptr) {
    try {
      SendOnce(options_, method, url, body);
    } catch (const curl::Error& failure) {
      if (message != nullptr) {
        *message = failure.what();
      }
      return failure.Code();
    }
    return 0;
  }

  ScratchDirectory scratch_;
  FakeParentServer server_;
  HTTPRequestOptions options_;
};

bool HasFieldStarting(const FakeRequest& request, const std::string& prefix) {
  for (const std::string& field : request.Fields()) {
    if (field.compare(0, prefix.size(), prefix) == 0) {
      return true;
    }
  }
  return false;
}

int CountFieldsStarting(const FakeRequest& request, const std::string& prefix) {
  int count = 0;
  for (const std::string& field : request.Fields()) {
    count += field.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  }
  return count;
}

// What goes out for each kind of request: HTTP/1.1, the user agent, never "Expect", the content
// type rules, folded values.
TEST_F(HTTPRequestSenderTest, SendsTheRequestAsTheCallerAndOptionsSay) {
  options_.userAgent = "RelayTest/1.0";
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    HTTPHeaderMap headers;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"get", "GET", "", {}, {"User-Agent: RelayTest/1.0"}, {"Expect", "Content-Type"}},
      {"post without type",
       "POST",
       "body",
       {},
       {"Content-Type: application/octet-stream", "Content-Length: 4"},
       {"Expect"}},
      {"post with type",
       "POST",
       "body",
       Fields({"Content-Type", "text/plain"}),
       {"Content-Type: text/plain"},
       {"Content-Type: application"}},
      {"empty post", "POST", "", {}, {"Content-Length: 0"}, {"Content-Type", "Expect"}},
      {"put",
       "PUT",
       "data",
       {},
       {"Content-Type: application/octet-stream", "Content-Length: 4"},
       {"Expect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.Requests().size();
    SendOnce(options_, c.method, server_.URL("/x"), c.body, c.headers);
    const FakeRequest request = server_.Requests().at(before);
    EXPECT_EQ(request.RequestLine(), std::string(c.method) + " /x HTTP/1.1");
    EXPECT_EQ(request.body, c.body);
    for (const std::string& line : c.present) {
      EXPECT_TRUE(HasFieldStarting(request, line)) << line << " in\n" << request.head;
    }
    for (const std::string& prefix : c.absent) {
      EXPECT_FALSE(HasFieldStarting(request, prefix)) << prefix << " in\n" << request.head;
    }
    EXPECT_LE(CountFieldsStarting(request, "Content-Type"), 1);
  }
}

TEST_F(HTTPRequestSenderTest, FoldsAMultiLineValueIntoContinuationLines) {
  SendOnce(options_, "GET", server_.URL("/x"), "", Fields({"X-Folded", "a\r\nb"}));
  EXPECT_NE(OnlyRequest().head.find("\r\nX-Folded: a\r\n\tb\r\n"), std::string::npos);
}

// The throttle's fields follow the caller's, in their order; a group without a rate is not sent.
TEST_F(HTTPRequestSenderTest, SendsTheThrottleFieldsAfterTheCallersInOrder) {
  options_.throttle =
      DownloadThrottleOptions(1000, "g", DynamicThrottleOptions(true, 2000, 500, 150));
  SendOnce(options_, "GET", server_.URL("/x"), "", Fields({"X-Caller", "1"}));
  std::vector<std::string> fields = OnlyRequest().Fields();
  const auto caller = std::find(fields.begin(), fields.end(), "X-Caller: 1");
  ASSERT_NE(caller, fields.end());
  EXPECT_EQ(std::vector<std::string>(caller + 1, caller + 7),
            (std::vector<std::string>{
                "x-vyd-download-bytespersecond: 1000", "x-vyd-download-throttlegroup: g",
                "x-vyd-dynamic-enabled: 1", "x-vyd-dynamic-maxbytespersecond: 2000",
                "x-vyd-dynamic-minbytespersecond: 500", "x-vyd-dynamic-percentage: 150"}));

  options_.throttle = DownloadThrottleOptions(0, "g", DynamicThrottleOptions());
  SendOnce(options_, "GET", server_.URL("/x"));
  EXPECT_FALSE(HasFieldStarting(server_.Requests().back(), "x-vyd-"));
}

// After redirects only the last answer's status and fields reach the receiver; 21 redirects are
// one too many.
TEST_F(HTTPRequestSenderTest, FollowsRedirectsUpToTwenty) {
  server_.Enqueue(FakeReply::Redirect(301, server_.URL("/moved")));
  server_.Enqueue(FakeReply::Answer(200, "OK", "final", {"X-Final: yes"}));
  const HTTPResponse response = SendOnce(options_, "GET", server_.URL("/x"));
  EXPECT_EQ(response.StatusCode(), 200);
  EXPECT_EQ(response.Body(), "final");
  EXPECT_EQ(response.Headers().FindFirst("x-final"), "yes");
  EXPECT_TRUE(response.Headers().FindFirst("location").IsEmpty());
  EXPECT_EQ(server_.Requests().back().RequestLine(), "GET /moved HTTP/1.1");

  server_.SetDefaultReply(FakeReply::Redirect(302, server_.URL("/again")));
  std::string message;
  EXPECT_EQ(FailureCode("GET", server_.URL("/loop"), "", &message), 47);
  EXPECT_EQ(message.rfind("HTTP Error 47: Number of redirects hit maximum amount", 0), 0u)
      << message;
  EXPECT_EQ(server_.Requests().size(), 2u + 21u);
}

// The addresses the judge below was asked about, and what it allows: 127.0.0.1 only.
std::vector<std::string> judged;
bool AllowOnly127001(const IPAddress& address) {
  judged.push_back(IPAddress::Format(address).Text().StdString());
  return address == IPAddress("127.0.0.1");
}

// A request's judge sees each address as it is about to be dialled, after name resolution and on
// every redirect; one it refuses is never dialled, and a request that so reaches no server fails
// with DialRefused. Through a proxy the URL's host is judged before anything is sent, the proxy
// not at all.
TEST_F(HTTPRequestSenderTest, TheJudgeOfARequestSeesEveryAddressItDials) {
  options_.mayDial = &AllowOnly127001;
  const std::string port = std::to_string(server_.Port());
  const auto refusal = [&](const std::string& url) {
    judged.clear();
    try {
      SendOnce(options_, "GET", url);
    } catch (const DialRefused& refused) {
      return std::string(refused.what());
    }
    return std::string("sent");
  };
  // "localhost" resolves to loopback addresses: none but 127.0.0.1 is dialled.
  server_.Enqueue(FakeReply::Answer(200, "OK", "fine"));
  refusal("http://localhost:" + port + "/name");
  EXPECT_THAT(judged, testing::Contains("127.0.0.1"));

  server_.Enqueue(FakeReply::Redirect(302, "http://127.0.0.2:" + port + "/moved"));
  EXPECT_EQ(refusal(server_.URL("/first")),
            "The request to 127.0.0.2 was not sent: 127.0.0.2 may not be dialled");
  EXPECT_THAT(judged, testing::ElementsAre("127.0.0.1", "127.0.0.2"));
  EXPECT_EQ(server_.Requests().size(), 2u);

  options_.proxy = "127.0.0.1:" + port;
  EXPECT_EQ(refusal("http://127.0.0.3:1/x"),
            "The request to 127.0.0.3 was not sent: 127.0.0.3 may not be dialled");
  EXPECT_EQ(server_.Requests().size(), 2u);
  server_.Enqueue(FakeReply::Answer(200, "OK", "proxied"));
  EXPECT_EQ(refusal("http://127.0.0.1:1/y"), "sent");
  EXPECT_THAT(judged, testing::ElementsAre("127.0.0.1"));
  ASSERT_TRUE(server_.WaitUntilIdle());
  EXPECT_EQ(server_.Requests().back().RequestLine(), "GET http://127.0.0.1:1/y HTTP/1.1");
}

// A request held to its origin follows a redirect only to the same scheme, host and port, judged
// as libcurl resolves the location (a relative one, its field name in any letter case); any other
// ends the exchange before a byte reaches that place, also after a first hop that stayed.
TEST_F(HTTPRequestSenderTest, ARequestHeldToItsOriginFollowsNoRedirectOutOfIt) {
  FakeParentServer other;
  other.SetDefaultReply(FakeReply::Answer(200, "OK", "elsewhere"));
  const std::string port = std::to_string(server_.Port());
  const std::string origin = "http://127.0.0.1:" + port;
  const auto redirect = [](const std::string& field, const std::string& location) {
    return FakeReply::Answer(308, "Permanent Redirect", "", {field + ": " + location});
  };
  const struct {
    const char* name;
    std::vector<FakeReply> replies;
    // The location the refusal names; empty: followed.
    std::string refused;
  } cases[] = {
      {"SameOrigin", {redirect("Location", server_.URL("/y"))}, ""},
      {"Relative", {redirect("Location", "../y?q=1")}, ""},
      {"SchemeAndHostInCapitals", {redirect("Location", "HTTP://127.0.0.1:" + port + "/y")}, ""},
      {"AnotherPort", {redirect("Location", other.URL("/y"))}, other.URL("/y")},
      {"LowerCaseField", {redirect("location", other.URL("/y"))}, other.URL("/y")},
      {"SchemeRelative",
       {redirect("Location", "//127.0.0.1:" + std::to_string(other.Port()) + "/y")},
       "//127.0.0.1:" + std::to_string(other.Port()) + "/y"},
      {"AnotherScheme", {redirect("Location", server_.HTTPSURL("/y"))}, server_.HTTPSURL("/y")},
      {"AnotherNameOfTheHost",
       {redirect("Location", "http://localhost:" + port + "/y")},
       "http://localhost:" + port + "/y"},
      {"TheOriginAsUserInformation",
       {redirect("Location", "http://127.0.0.1:" + port + "@" + other.URL("/y").substr(7))},
       "http://127.0.0.1:XXXXX@" + other.URL("/y").substr(7)},
      {"OutOfItAtTheSecondHop",
       {redirect("Location", "/y"), redirect("LOCATION", other.URL("/z"))},
       other.URL("/z")},
  };
  options_.redirectsStayInOrigin = true;
  server_.SetDefaultReply(FakeReply::Answer(200, "OK", "stayed"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const FakeReply& reply : c.replies) {
      server_.Enqueue(reply);
    }
    std::string message;
    const std::int32_t code = FailureCode("POST", server_.URL("/x"), "a batch", &message);
    if (c.refused.empty()) {
      EXPECT_EQ(code, 0) << message;
      EXPECT_EQ(server_.Requests().back().body, "a batch");
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(message, "HTTP Error 1: Unsupported protocol: the redirect to " + c.refused +
                             " leaves the origin " + origin + " and was not followed");
    }
    EXPECT_EQ(other.Requests().size(), 0u);
  }
  // Without the option the same redirect is followed.
  options_.redirectsStayInOrigin = false;
  server_.Enqueue(redirect("location", other.URL("/y")));
  EXPECT_EQ(SendOnce(options_, "POST", server_.URL("/x"), "a batch").Body(), "elsewhere");
}

// A URL without a port has the port of its scheme: a request held to its origin follows a redirect
// within it, whether the location names that port or not, and refuses one to another port. Through
// a proxy (the fake), so that the URL needs no port of its own.
TEST_F(HTTPRequestSenderTest, AURLWithoutAPortKeepsTheOriginOfItsSchemesPort) {
  options_.proxy = "127.0.0.1:" + std::to_string(server_.Port());
  options_.redirectsStayInOrigin = true;
  server_.SetDefaultReply(FakeReply::Answer(200, "OK", "stayed"));
  const struct {
    const char* location;
    bool followed;
  } cases[] = {
      {"/y", true},
      {"http://parent.example/y", true},
      {"http://parent.example:80/y", true},
      {"http://parent.example:8080/y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    server_.Enqueue(FakeReply::Redirect(307, c.location));
    std::string message;
    const std::int32_t code = FailureCode("POST", "http://parent.example/x", "a batch", &message);
    if (c.followed) {
      EXPECT_EQ(code, 0) << message;
      EXPECT_EQ(server_.Requests().back().RequestLine(), "POST http://parent.example/y HTTP/1.1");
      EXPECT_EQ(server_.Requests().back().body, "a batch");
    } else {
      EXPECT_EQ(message, "HTTP Error 1: Unsupported protocol: the redirect to " +
                             std::string(c.location) +
                             " leaves the origin http://parent.example:80 and was not followed");
    }
  }
}

// A request held to its origin (a road to the parent) follows a redirect within it with its method
// and body, whatever the code, 301, 302 and 303 included; where that cannot be (a 303 to a PUT, a
// body sent past the post buffer) the redirect is refused before anything goes there, never turned
// into a GET without the body. Five redirects are followed; the sixth fails the exchange.
TEST_F(HTTPRequestSenderTest, ARequestHeldToItsOriginKeepsItsMethodAndBodyOnEveryRedirect) {
  options_.redirectsStayInOrigin = true;
  server_.SetDefaultReply(FakeReply::Answer(200, "OK", "moved here"));
  for (const int code : {301, 302, 303, 307, 308}) {
    for (const std::string method : {"POST", "PUT", "GET"}) {
      if (code == 303 && method == "PUT") {
        continue;
      }
      SCOPED_TRACE(method + " " + std::to_string(code));
      const std::string body = method == "GET" ? "" : "a batch of " + std::to_string(code);
      server_.Enqueue(FakeReply::Redirect(code, "/moved"));
      EXPECT_EQ(SendOnce(options_, method, server_.URL("/x"), body).Body(), "moved here");
      const FakeRequest moved = server_.Requests().back();
      EXPECT_EQ(moved.RequestLine(), method + " /moved HTTP/1.1");
      EXPECT_EQ(moved.body, body);
    }
  }

  const std::size_t before = server_.Requests().size();
  std::string message;
  server_.Enqueue(FakeReply::Redirect(303, "/moved"));
  EXPECT_EQ(FailureCode("PUT", server_.URL("/x"), "a file", &message), 1);
  EXPECT_EQ(message, "HTTP Error 1: Unsupported protocol: the redirect to /moved would send the PUT "
                     "as a GET without its body and was not followed");
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "HTTPRequestSender", "PostBuffer", "Bytes",
                                       "1024"));
  server_.Enqueue(FakeReply::Redirect(302, "/moved"));
  EXPECT_EQ(FailureCode("POST", server_.URL("/x"), std::string(4096, 'l'), &message), 1);
  EXPECT_EQ(message, "HTTP Error 1: Unsupported protocol: the redirect to /moved needs the body "
                     "again, which was sent past the post buffer of 1024 bytes, and was not "
                     "followed");
  EXPECT_EQ(server_.Requests().size(), before + 2);

  for (int i = 1; i <= 5; ++i) {
    server_.Enqueue(FakeReply::Redirect(302, "/hop" + std::to_string(i)));
  }
  EXPECT_EQ(SendOnce(options_, "POST", server_.URL("/x"), "a batch").Body(), "moved here");
  EXPECT_EQ(server_.Requests().back().RequestLine(), "POST /hop5 HTTP/1.1");
  EXPECT_EQ(server_.Requests().back().body, "a batch");
  server_.SetDefaultReply(FakeReply::Redirect(302, "/again"));
  const std::size_t looped = server_.Requests().size();
  EXPECT_EQ(FailureCode("POST", server_.URL("/loop"), "a batch", &message), 47);
  EXPECT_THAT(message,
              testing::StartsWith("HTTP Error 47: Number of redirects hit maximum amount"));
  EXPECT_EQ(server_.Requests().size(), looped + 6);
}

// A kept sender's next failure is its own: the refusal of an earlier redirect does not come back
// with it.
TEST_F(HTTPRequestSenderTest, ARefusedRedirectIsNotTheNextFailuresText) {
  options_.redirectsStayInOrigin = true;
  HTTPRequestSender sender(options_);
  const auto send = [&](const std::string& url) -> std::string {
    HTTPResponse response;
    HTTPResponseMaker maker(response);
    ConstDataReader empty;
    try {
      SendHTTPRequest(sender, "GET", url, HTTPHeaderMap(), empty, 0, maker, options_);
    } catch (const curl::Error& failure) {
      return failure.what();
    }
    return "";
  };
  server_.Enqueue(FakeReply::Redirect(302, "http://localhost:1/y"));
  EXPECT_THAT(send(server_.URL("/x")), testing::HasSubstr("the redirect to http://localhost:1/y"));
  FakeReply reset = FakeReply::Answer(200, "OK", std::string(10000, 'b'));
  reset.resetAfter = 100;
  server_.Enqueue(reset);
  const std::string next = send(server_.URL("/x"));
  EXPECT_THAT(next, testing::StartsWith("HTTP Error 56: "));
  EXPECT_THAT(next, testing::Not(testing::HasSubstr("redirect")));
}

TEST_F(HTTPRequestSenderTest, ASilentServerTimesOutWithCode28) {
  server_.Enqueue(FakeReply::Silence());
  options_.inactivityTimeout = 2'000'000;
  const steady_clock::time_point start = steady_clock::now();
  std::string message;
  EXPECT_EQ(FailureCode("GET", server_.URL("/x"), "", &message), 28);
  EXPECT_EQ(message, "HTTP Error 28: Timeout was reached: the server took the request and sent no "
                     "answer for 2000 ms");
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(15));
}

// An answer to HEAD announces a length but has no body: the request ends at the head.
TEST_F(HTTPRequestSenderTest, AnAnswerToHeadEndsAtItsHead) {
  FakeReply head;
  head.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  server_.Enqueue(head);
  options_.inactivityTimeout = 2'000'000;
  const HTTPResponse response = SendOnce(options_, "HEAD", server_.URL("/x"));
  EXPECT_EQ(response.StatusCode(), 200);
  EXPECT_EQ(response.Headers().FindFirst("content-length"), "10");
  EXPECT_EQ(OnlyRequest().RequestLine(), "HEAD /x HTTP/1.1");
}

TEST_F(HTTPRequestSenderTest, AcceptEncodingDeliversTheDecodedBody) {
  const std::string plain(5000, 'z');
  std::string packed(compressBound(plain.size()), '\0');
  uLongf packedLength = packed.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedLength,
                     reinterpret_cast<const Bytef*>(plain.data()), plain.size()),
            Z_OK);
  packed.resize(packedLength);
  server_.Enqueue(FakeReply::Answer(200, "OK", packed, {"Content-Encoding: deflate"}));
  const HTTPResponse response =
      SendOnce(options_, "GET", server_.URL("/x"), "", Fields({"Accept-Encoding", "deflate"}));
  EXPECT_EQ(response.Body(), plain);
  EXPECT_EQ(OnlyRequest().Field("Accept-Encoding"), "deflate");
}

// Only the allowed schemes are followed or asked for, so a peer's URL cannot make the relay read
// a local file or speak another protocol.
TEST_F(HTTPRequestSenderTest, RefusesSchemesOtherThanHTTPAndHTTPS) {
  server_.Enqueue(FakeReply::Redirect(302, "ftp://127.0.0.1/x"));
  EXPECT_EQ(FailureCode("GET", server_.URL("/x")), 1);
  EXPECT_EQ(FailureCode("GET", "file:///etc/hostname"), 1);
}

TEST_F(HTTPRequestSenderTest, AResetInTheBodyFailsTheTransfer) {
  FakeReply reply = FakeReply::Answer(200, "OK", std::string(10000, 'b'));
  reply.resetAfter = 3000;
  server_.Enqueue(reply);
  EXPECT_EQ(FailureCode("GET", server_.URL("/x")), 56);
}

// The post buffer keeps the first bytes of a body for libcurl to send again; a body that did not
// fit cannot follow a redirect that needs it again.
TEST_F(HTTPRequestSenderTest, ABodyIsSentAgainOnlyWhenItFitsThePostBuffer) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "HTTPRequestSender", "PostBuffer", "Bytes",
                                       "1024"));
  server_.Enqueue(FakeReply::Redirect(307, server_.URL("/next")));
  server_.Enqueue(FakeReply::Answer(200, "OK", "done"));
  const std::string small(512, 's');
  EXPECT_EQ(SendOnce(options_, "POST", server_.URL("/x"), small).Body(), "done");
  const std::vector<FakeRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].RequestLine(), "POST /next HTTP/1.1");
  EXPECT_EQ(requests[1].body, small);

  server_.Enqueue(FakeReply::Redirect(307, server_.URL("/next")));
  std::string large(4096, 'l');
  large[4000] = 'L';
  EXPECT_NE(FailureCode("POST", server_.URL("/x"), large), 0);
  EXPECT_EQ(server_.Requests().at(2).body, large);
  EXPECT_EQ(server_.Requests().size(), 3u);
}

// With no post buffer nothing could ever be sent again, so no connection is accepted for a request.
TEST_F(HTTPRequestSenderTest, APostBufferOfNothingRefusesEveryConnection) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "HTTPRequestSender", "PostBuffer", "Bytes",
                                       "0"));
  EXPECT_NE(FailureCode("GET", server_.URL("/x")), 0);
  EXPECT_TRUE(server_.Requests().empty());
}

// The post buffer is made with the first body written: a request without a body (a download's
// GET, one a job however many run) holds none of it.
TEST_F(HTTPRequestSenderTest, ARequestWithoutABodyHoldsNoPostBuffer) {
  server_.SetDefaultReply(FakeReply::Answer(200, "OK", "done"));
  const HeapCount get;
  EXPECT_EQ(SendOnce(options_, "GET", server_.URL("/f")).StatusCode(), 200);
  EXPECT_LT(get.PeakGrowthBytes(), 1024u * 1024);
  const HeapCount post;
  EXPECT_EQ(SendOnce(options_, "POST", server_.URL("/f"), "body").StatusCode(), 200);
  EXPECT_GE(post.PeakGrowthBytes(), 1024u * 1024);
}

// A body that stops the request when its first bytes arrive, and notes when.
class StoppingBody : public DataReceiver {
 public:
  explicit StoppingBody(FlagInterruptor& interruptor) : interruptor_(interruptor) {}
  void Begin() override {}
  void Write(const char*, const char*) override {
    if (!stopped_) {
      stopped_ = true;
      stoppedAt = steady_clock::now();
      interruptor_.Set();
    }
  }
  void End() override {}
  steady_clock::time_point stoppedAt;

 private:
  FlagInterruptor& interruptor_;
  bool stopped_ = false;
};

class StoppingReceiver : public HTTPResponseReceiver {
 public:
  explicit StoppingReceiver(FlagInterruptor& interruptor) : body_(interruptor) {}
  DataReceiver& Body() override { return body_; }
  steady_clock::time_point StoppedAt() const { return body_.stoppedAt; }

 private:
  StoppingBody body_;
};

TEST_F(HTTPRequestSenderTest, AnInterruptorEndsASlowBodyAtOnce) {
  FakeReply reply = FakeReply::Answer(200, "OK", std::string(1 << 20, 'b'));
  reply.trickleFrom = 6000;
  reply.tricklePiece = 100;
  reply.tricklePause = std::chrono::milliseconds(20);
  server_.Enqueue(reply);
  FlagInterruptor interruptor;
  options_.interruptor = &interruptor;
  StoppingReceiver receiver(interruptor);
  ConstDataReader empty;
  bool stopped = false;
  try {
    SendHTTPRequestOnce("GET", server_.URL("/x"), HTTPHeaderMap(), empty, 0, receiver, options_);
  } catch (const StopRequest&) {
    stopped = true;
  } catch (const curl::Error& failure) {
    stopped = failure.Code() == 23;
  }
  EXPECT_TRUE(stopped);
  // The rest of the body would trickle for hours.
  EXPECT_LT(steady_clock::now() - receiver.StoppedAt(), std::chrono::seconds(10));
}

// A stop asked for while a parent keeps silent ends the request within the stop's look, not
// when libcurl's own idle wait (seconds) would end.
TEST_F(HTTPRequestSenderTest, AStopEndsARequestToASilentParentPromptly) {
  FakeReply reply;
  reply.silent = true;
  server_.Enqueue(reply);
  options_.inactivityTimeout = 0;
  options_.bounds.deadline = 0;
  options_.bounds.leastBytesPerSecond = 0;
  FlagInterruptor interruptor;
  options_.interruptor = &interruptor;
  steady_clock::time_point stopAsked;
  std::thread stopper([&] {
    const steady_clock::time_point giveUp = steady_clock::now() + std::chrono::seconds(30);
    while (server_.Requests().empty() && steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Well inside libcurl's idle wait, which began as the request went out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopAsked = steady_clock::now();
    interruptor.Set();
  });
  HTTPResponse response;
  HTTPResponseMaker maker(response);
  ConstDataReader empty;
  EXPECT_THROW(
      SendHTTPRequestOnce("GET", server_.URL("/x"), HTTPHeaderMap(), empty, 0, maker, options_),
      StopRequest);
  const steady_clock::time_point ended = steady_clock::now();
  stopper.join();
  EXPECT_LT(ended - stopAsked, std::chrono::seconds(3));
}

// An authentication list with nothing usable fails before anything is sent.
TEST_F(HTTPRequestSenderTest, AnUnusableProxyAuthenticationListFailsBeforeConnecting) {
  options_.proxy = "127.0.0.1:" + std::to_string(server_.Port());
  options_.proxyAuthMethods = " foo ,";
  try {
    SendOnce(options_, "GET", "http://127.0.0.1:1/x");
    ADD_FAILURE() << "raised nothing";
  } catch (const RequirementFailure& failure) {
    const std::string message = failure.what();
    EXPECT_TRUE(message.ends_with("(filteredAuth != CURLAUTH_NONE)")) << message;
  }
  EXPECT_EQ(server_.ConnectionCount(), 0);
}

// A reused sender sets every setting of a request anew: no range or credentials carry over.
TEST_F(HTTPRequestSenderTest, AReusedSenderForgetsThePreviousRequestsRangeAndUser) {
  HTTPRequestSender sender(options_);
  const auto send = [&] {
    HTTPResponse response;
    HTTPResponseMaker maker(response);
    ConstDataReader empty;
    SendHTTPRequest(sender, "GET", server_.URL("/x"), HTTPHeaderMap(), empty, 0, maker, options_);
  };
  options_.range = "10-";
  options_.credentials.userName = "user";
  options_.credentials.password = "secret";
  send();
  options_.range = "";
  options_.credentials = HTTPCredentials();
  send();
  const std::vector<FakeRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Field("Range"), "bytes=10-");
  EXPECT_EQ(requests[0].Field("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_FALSE(requests[1].Field("Range").has_value());
  EXPECT_FALSE(requests[1].Field("Authorization").has_value());
  EXPECT_EQ(requests[1].connection, requests[0].connection);
}

// The arrival records of a back-channel: their lengths, after the leading 0x00.
std::vector<std::uint32_t> RecordLengths(const std::string& after) {
  std::vector<std::uint32_t> lengths;
  for (std::size_t at = 1; at + 8 <= after.size(); at += 8) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      length = (length << 8) | static_cast<unsigned char>(after[at + i]);
    }
    lengths.push_back(length);
  }
  return lengths;
}

TEST_F(HTTPRequestSenderTest, WritesTheBackChannelOnlyWhenTheServerAsks) {
  options_.throttle.dynamic = DynamicThrottleOptions(true, 2000, 500, 50);
  const std::string body(100000, 'b');
  FakeReply asked = FakeReply::Answer(200, "OK", body, {"x-vyd-sendbackchannel: 1"});
  asked.trickleFrom = 50000;
  asked.tricklePiece = 25000;
  asked.tricklePause = std::chrono::milliseconds(5);
  server_.Enqueue(asked);
  EXPECT_EQ(SendOnce(options_, "GET", server_.URL("/x")).Body(), body);
  server_.Enqueue(FakeReply::Answer(200, "OK", body));
  EXPECT_EQ(SendOnce(options_, "GET", server_.URL("/y")).Body(), body);
  ASSERT_TRUE(server_.WaitUntilIdle());

  const std::vector<FakeRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& backChannel = requests[0].after;
  ASSERT_FALSE(backChannel.empty());
  EXPECT_EQ(backChannel[0], '\0');
  EXPECT_EQ((backChannel.size() - 1) % 8, 0u);
  std::uint64_t total = 0;
  for (const std::uint32_t length : RecordLengths(backChannel)) {
    total += length;
  }
  EXPECT_EQ(total, body.size());
  EXPECT_GT(RecordLengths(backChannel).size(), 1u);
  EXPECT_EQ(requests[1].after, "");
}

// Through a proxy that forwards the request, the back-channel would reach the proxy as a new
// request: such a request asks for no dynamic throttling and writes nothing, whatever it is told.
TEST_F(HTTPRequestSenderTest, NoBackChannelThroughAProxyWithoutTunnel) {
  options_.throttle.dynamic = DynamicThrottleOptions(true, 2000, 500, 50);
  options_.proxy = "127.0.0.1:" + std::to_string(server_.Port());
  server_.Enqueue(
      FakeReply::Answer(200, "OK", std::string(20000, 'b'), {"x-vyd-sendbackchannel: 1"}));
  SendOnce(options_, "GET", "http://127.0.0.1:1/x");
  ASSERT_TRUE(server_.WaitUntilIdle());
  const FakeRequest request = OnlyRequest();
  EXPECT_EQ(request.RequestLine(), "GET http://127.0.0.1:1/x HTTP/1.1");
  EXPECT_FALSE(HasFieldStarting(request, "x-vyd-dynamic-"));
  EXPECT_EQ(request.Field("Connection"), "close");
  EXPECT_EQ(request.after, "");
}

// Through a CONNECT tunnel the bytes reach the server itself, so the back-channel is written.
TEST_F(HTTPRequestSenderTest, TheBackChannelGoesThroughATunnel) {
  options_.throttle.dynamic = DynamicThrottleOptions(true, 2000, 500, 50);
  options_.proxy = "127.0.0.1:" + std::to_string(server_.Port());
  options_.proxyTunnel = true;
  server_.Enqueue(FakeReply::ConnectionEstablished());
  server_.Enqueue(
      FakeReply::Answer(200, "OK", std::string(20000, 'b'), {"x-vyd-sendbackchannel: 1"}));
  SendOnce(options_, "GET", "http://example.invalid/x");
  ASSERT_TRUE(server_.WaitUntilIdle());
  const std::vector<FakeRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].RequestLine(), "CONNECT example.invalid:80 HTTP/1.1");
  EXPECT_EQ(requests[1].RequestLine(), "GET /x HTTP/1.1");
  EXPECT_TRUE(HasFieldStarting(requests[1], "x-vyd-dynamic-enabled: 1"));
  ASSERT_FALSE(requests[1].after.empty());
  EXPECT_EQ(requests[1].after[0], '\0');
}

// Counts the body it is given, and the largest block.
class CountingReceiver : public HTTPResponseReceiver {
 public:
  DataReceiver& Body() override { return body_; }
  std::uint64_t Bytes() const { return body_.bytes; }

 private:
  struct Counter : DataReceiver {
    void Begin() override {}
    void Write(const char* begin, const char* end) override {
      bytes += static_cast<std::uint64_t>(end - begin);
    }
    void End() override {}
    std::uint64_t bytes = 0;
  };
  Counter body_;
};

std::string Deflated(const std::string& plain) {
  std::string packed(compressBound(plain.size()), '\0');
  uLongf packedLength = packed.size();
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedLength,
                     reinterpret_cast<const Bytef*>(plain.data()), plain.size()),
            Z_OK);
  packed.resize(packedLength);
  return packed;
}

// The answer limit holds for every framing and encoding: a body that would pass it fails the
// request at the block that would pass it, which reaches no receiver, and the message names the
// URL (its password masked) and the limit. A body of exactly the limit is whole.
TEST_F(HTTPRequestSenderTest, AnAnswerPastItsLimitFailsAtTheBlockThatWouldPassIt) {
  constexpr std::uint64_t kLimit = 40000;
  FakeReply endlessChunked;
  endlessChunked.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  endlessChunked.endless = "1000\r\n" + std::string(4096, 'e') + "\r\n";
  FakeReply endlessUntilClose;
  endlessUntilClose.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  endlessUntilClose.endless = std::string(4096, 'e');
  const struct {
    const char* name;
    FakeReply reply;
    bool fails;
  } cases[] = {
      {"AtTheLimit", FakeReply::Answer(200, "OK", std::string(kLimit, 'a')), false},
      {"OneByteOver", FakeReply::Answer(200, "OK", std::string(kLimit + 1, 'a')), true},
      {"OneByteOverInAnErrorPage", FakeReply::Answer(500, "No", std::string(kLimit + 1, 'a')),
       true},
      {"EndlessChunks", endlessChunked, true},
      {"EndlessUntilClose", endlessUntilClose, true},
      {"ASmallDeflatedBodyThatInflatesPastIt",
       FakeReply::Answer(200, "OK", Deflated(std::string(10 * kLimit, 'z')),
                         {"Content-Encoding: deflate"}),
       true},
  };
  options_.bounds.answerLimitBytes = kLimit;
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server_.Port()) + "/x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.reply);
    CountingReceiver receiver;
    ConstDataReader empty;
    try {
      SendHTTPRequestOnce("GET", url, Fields({"Accept-Encoding", "deflate"}), empty, 0, receiver,
                          options_);
      EXPECT_FALSE(c.fails);
      EXPECT_EQ(receiver.Bytes(), kLimit);
    } catch (const HTTPAnswerTooLarge& failure) {
      EXPECT_TRUE(c.fails);
      EXPECT_STREQ(failure.what(), ("The answer from http://user:XXXXX@127.0.0.1:" +
                                    std::to_string(server_.Port()) +
                                    "/x passed its limit of 40000 bytes")
                                       .c_str());
      EXPECT_EQ(failure.LimitBytes(), kLimit);
      EXPECT_LE(receiver.Bytes(), kLimit);
    }
  }
}

// A reply that sends its body in pieces of `piece` bytes after the first `fast` body bytes, with
// `pause` before each, `pieces` times (a parent that trickles).
FakeReply Trickled(std::size_t fast, std::size_t piece, std::chrono::milliseconds pause,
                   std::size_t pieces) {
  const std::string body(fast + piece * pieces, 't');
  FakeReply reply = FakeReply::Answer(200, "OK", body);
  reply.trickleFrom = reply.bytes.size() - body.size() + fast;
  reply.tricklePiece = piece;
  reply.tricklePause = pause;
  return reply;
}

// The least rate is judged window by window: a trickle fails as a time-out, also after a fast
// start (which counts for its own window only); a transfer that keeps the rate runs to its end, and
// one that asked the server to throttle it is not judged.
TEST_F(HTTPRequestSenderTest, ATransferUnderTheLeastRateFailsAsATimeOut) {
  const ScopedClock machine{Clock::System()};
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    FakeReply reply;
    bool throttled;
    bool fails;
  } cases[] = {
      // 500 bytes per second, where each window of a second needs 10,000 bytes.
      {"ATrickleFromTheStart", Trickled(0, 10, milliseconds(20), 100000), false, true},
      {"AFastStartThenATrickle", Trickled(200000, 10, milliseconds(20), 100000), false, true},
      // Some 50,000 bytes per second for about a second.
      {"KeepingTheRate", Trickled(0, 1000, milliseconds(20), 50), false, false},
      {"AskedToThrottle", Trickled(0, 10, milliseconds(20), 50), true, false},
  };
  options_.bounds.leastBytesPerSecond = 10000;
  options_.bounds.leastRateWindow = 1'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.reply);
    options_.throttle.bytesPerSecond = c.throttled ? 500 : 0;
    const steady_clock::time_point start = steady_clock::now();
    std::string message;
    EXPECT_EQ(FailureCode("GET", server_.URL("/x"), "", &message), c.fails ? 28 : 0);
    if (c.fails) {
      EXPECT_THAT(message, testing::MatchesRegex("HTTP Error 28: Timeout was reached: the exchange "
                                                 "moved [0-9]+ bytes in 1000 ms, less than its "
                                                 "least rate of 10000 bytes per second"));
      // The trickle would go on for over half an hour.
      EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
    }
  }
}

// A deadline ends an exchange that keeps every other bound, and a silent one before its
// inactivity time-out.
TEST_F(HTTPRequestSenderTest, ADeadlineEndsAnExchangeThatKeepsTheRate) {
  const ScopedClock machine{Clock::System()};
  options_.bounds.deadline = 500'000;
  for (FakeReply reply : {Trickled(0, 1000, std::chrono::milliseconds(20), 10000),
                          FakeReply::Silence()}) {
    server_.Enqueue(reply);
    const steady_clock::time_point start = steady_clock::now();
    std::string message;
    EXPECT_EQ(FailureCode("GET", server_.URL("/x"), "", &message), 28);
    EXPECT_EQ(message, "HTTP Error 28: Timeout was reached: the exchange passed its deadline of "
                       "500 ms");
    EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// Where the bounds ask it, a server that took the whole request and sends nothing is left at the
// inactivity time-out whatever the deadline, which still ends one that sends; without, the
// deadline alone bounds the silence.
TEST_F(HTTPRequestSenderTest, ASilentServerIsLeftAtTheInactivityTimeOutWhereTheBoundsAskIt) {
  const ScopedClock machine{Clock::System()};
  options_.inactivityTimeout = 1'000'000;
  options_.bounds.deadline = 3'000'000;
  const struct {
    const char* name;
    FakeReply reply;
    bool silentWorkTimesOut;
    std::string message;
  } cases[] = {
      {"silent, asked", FakeReply::Silence(), true,
       "the server took the request and sent no answer for 1000 ms"},
      {"silent, not asked", FakeReply::Silence(), false,
       "the exchange passed its deadline of 3000 ms"},
      {"dripping, asked", Trickled(0, 1000, std::chrono::milliseconds(200), 100), true,
       "the exchange passed its deadline of 3000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.reply);
    options_.bounds.silentWorkTimesOut = c.silentWorkTimesOut;
    const steady_clock::time_point start = steady_clock::now();
    std::string message;
    EXPECT_EQ(FailureCode("POST", server_.URL("/DownloadRequest"), "0\n", &message), 28);
    EXPECT_EQ(message, "HTTP Error 28: Timeout was reached: " + c.message);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// A parent that takes a large body slowly but steadily, and answers only once it holds all of it,
// keeps the least rate by what it took (acknowledged, not yet answered), and the deadline grows by
// the body's time: the exchange runs to its end.
TEST_F(HTTPRequestSenderTest, ABodyTakenSlowlyButSteadilyIsCutNeitherByTheRateNorByTheDeadline) {
  const ScopedClock machine{Clock::System()};
  options_.bounds.leastBytesPerSecond = 10000;
  options_.bounds.leastRateWindow = 1'000'000;
  options_.bounds.deadline = 500'000;
  options_.bounds.deadlineBodyBytesPerSecond = 50 * 1024;
  // Some 320 KiB a second: three seconds or more for the body, far more than the sockets' buffers
  // hold.
  server_.TakeBodiesAt(16 * 1024, std::chrono::milliseconds(50));
  const std::string body(1 << 20, 'b');
  std::string message;
  EXPECT_EQ(FailureCode("POST", server_.URL("/batch"), body, &message), 0) << message;
  EXPECT_EQ(OnlyRequest().body.size(), body.size());
}

}  // namespace
