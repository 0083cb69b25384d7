/*
 * Checks the head lines and the answer text made for a response held in memory. The fixture swaps
 * in a fake clock, so the Date line is known beforehand and whole heads can be compared as text.
 * MakeResponseHeadExtras turns the server's settings, the request's throttle options and the clock
 * into extra head lines; the tests hand these to AsyncHTTPResponseReader, which joins them with
 * status line, headers, length and body, and drain that reader into a string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncHTTPResponseReader.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/WriteFileResponseHead.h"
#include "Shared/Portable/Vantreel/HTTP/Server/tests/AnswerText.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using Lines = std::vector<std::string>;

class AsyncHTTPResponseReaderTest : public ::testing::Test {
 protected:
  // The argument is only the request's side of the dynamic throttle: asking for it adds no
  // x-vyd-sendbackchannel line until DynamicThrottleEnabled is set in configuration_ as well.
  std::string Extras(bool dynamicAsked = false) {
    DownloadThrottleOptions throttle;
    throttle.dynamic.enabled = dynamicAsked;
    return std::string(MakeResponseHeadExtras(configuration_, throttle).Text().View());
  }

  ScratchDirectory scratch_;
  FakeClock clock_;  // 2021-01-01 00:00 UTC
  // Declared after clock_ because it is built from it: members are destroyed in reverse order, so
  // the clock outlives its installation.
  ScopedClock installed_{clock_};
  HTTPServerConfiguration configuration_{"VYDRelay"};
};

TEST_F(AsyncHTTPResponseReaderTest, HeadExtrasFollowTheSettingsAndTheRequest) {
  EXPECT_EQ(Extras(), "Server: TarvokHTTPServer\r\nDate: Fri, 01 Jan 2021 00:00:00 GMT\r\n");
  configuration_.UseKeepAlive = false;
  EXPECT_EQ(Extras(true),
            "Server: TarvokHTTPServer\r\nDate: Fri, 01 Jan 2021 00:00:00 GMT\r\n"
            "Connection: close\r\n");
  configuration_.DynamicThrottleEnabled = true;
  EXPECT_EQ(Extras(true),
            "Server: TarvokHTTPServer\r\nDate: Fri, 01 Jan 2021 00:00:00 GMT\r\n"
            "Connection: close\r\nx-vyd-sendbackchannel: 1\r\n");

  // A buffer too small is filled to its end and no further.
  char small[40];
  MutableByteRange output(small, small + sizeof small);
  // The Server line takes 26 of the 40 bytes with its CR LF, which leaves 14 for "Date: Fri, 01 ".
  // The array is full without a terminating null, so its size must be given when it is made a
  // string.
  WriteFileResponseHead(output, configuration_, {});
  EXPECT_EQ(output.position, small + sizeof small);
  EXPECT_EQ(std::string(small, sizeof small), "Server: TarvokHTTPServer\r\nDate: Fri, 01 ");
}

// The date follows the clock's second: the same within a second, the next one as it begins, and
// an earlier one when the clock goes back.
TEST_F(AsyncHTTPResponseReaderTest, TheDateFollowsTheClocksSecond) {
  // The date starts at offset 32, after the 26 bytes of the Server line and the 6 of "Date: ", and
  // is 29 characters long.
  const auto date = [this] { return Extras().substr(32, 29); };
  EXPECT_EQ(date(), "Fri, 01 Jan 2021 00:00:00 GMT");
  clock_.Advance(999'999);
  EXPECT_EQ(date(), "Fri, 01 Jan 2021 00:00:00 GMT");
  clock_.Advance(1);
  EXPECT_EQ(date(), "Fri, 01 Jan 2021 00:00:01 GMT");
  // The clock stands at 00:00:01.000000 here; going back 2,000,001 microseconds gives
  // 23:59:58.999999, whose fraction is dropped, not rounded up.
  clock_.SetWall(CurrentTime() - 2'000'001);
  EXPECT_EQ(date(), "Thu, 31 Dec 2020 23:59:58 GMT");
  clock_.Advance(86'400'000'000);
  EXPECT_EQ(date(), "Fri, 01 Jan 2021 23:59:58 GMT");
}

struct ComposeCase {
  const char* name;
  HTTPResponse response;
  Lines head;
  std::string body;
};

TEST_F(AsyncHTTPResponseReaderTest, ComposesStatusExtrasHeadersLengthAndBody) {
  // X-B is added before x-a, yet x-a is expected first: the headers come out sorted by name
  // without regard to case, each in its own spelling.
  HTTPResponse withLength(200, "abc");
  withLength.AddHeader("content-length", "3");
  withLength.AddHeader("X-B", "2");
  withLength.AddHeader("x-a", "1");
  const std::string page = std::string(MakeErrorPageResponse(404).Body().View());
  const ComposeCase cases[] = {
      {"ErrorPage",
       MakeErrorPageResponse(404),
       {"HTTP/1.1 404 Not Found", "Server: TarvokHTTPServer", "Date: Fri, 01 Jan 2021 00:00:00 GMT",
        "Content-Type: text/html; charset=UTF-8", "Content-Length: " + std::to_string(page.size())},
       page},
      {"TooLargeHasItsReason",
       HTTPResponse(413, ""),
       {"HTTP/1.1 413 Request Entity Too Large", "Server: TarvokHTTPServer",
        "Date: Fri, 01 Jan 2021 00:00:00 GMT", "Content-Length: 0"},
       ""},
      {"UnknownCodeHasItsClassAsReason",
       HTTPResponse(418, ""),
       {"HTTP/1.1 418 Client Error", "Server: TarvokHTTPServer",
        "Date: Fri, 01 Jan 2021 00:00:00 GMT", "Content-Length: 0"},
       ""},
      {"OwnLengthIsNotRepeated",
       withLength,
       {"HTTP/1.1 200 OK", "Server: TarvokHTTPServer", "Date: Fri, 01 Jan 2021 00:00:00 GMT",
        "content-length: 3", "x-a: 1", "X-B: 2"},
       "abc"},
  };
  const std::string extras = Extras();
  for (const ComposeCase& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncHTTPResponseReader reader(c.response, extras);
    const AnswerText answer = ParseAnswer(ReadAll(reader, 2'048));
    EXPECT_EQ(answer.head, c.head);
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.body, c.body);
  }
}

// A socket with little room takes the answer over many calls; nothing is lost or repeated, and the
// reader is done exactly when the last byte was taken.
TEST_F(AsyncHTTPResponseReaderTest, HandsOverOnlyWhatTheWriterTakes) {
  const HTTPResponse response = MakeTextResponse(std::string(5'000, 'x'));
  AsyncHTTPResponseReader reader(response, Extras());
  const std::string whole(reader.Text().View());
  CollectingWriter writer(7);
  std::uint32_t total = 0;
  while (!reader.IsDone()) {
    const std::uint32_t taken = reader.Read(writer, 100);
    // The writer's 7 bytes, not the allowance of 100, bound each call, and the last call takes
    // what is left. ASSERT also ends the loop when a call takes nothing while bytes remain; EXPECT
    // would let it spin.
    ASSERT_EQ(taken, std::min<std::size_t>(7, whole.size() - total));
    total += taken;
  }
  EXPECT_EQ(writer.bytes, whole);
  EXPECT_EQ(reader.Read(writer, 100), 0u);
}

}  // namespace
