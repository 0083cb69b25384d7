/*
 * Pins down the exact head and body that the plain-text, HTML and header-list writers send to a
 * client, and which line FindHeadLine picks out of a head. The fixture installs a fixed clock, so
 * the expected Date line is a constant. A recording writer keeps each write as its own entry,
 * which lets the tests tell the head from the body. It can also refuse writes from a chosen one
 * on, to drive the failures that are reported through Finish.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/FindHeadLine.h"
#include "Shared/Portable/Vantreel/HTTP/Server/WriteHandlerResponseHead.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

// Keeps every WriteAll as one entry and the Finish call; refuses the write numbered failAt (from
// 1) and every one after it.
class RecordingClientWriter : public ClientWriter {
 public:
  bool WriteAll(ConstByteRange bytes) override {
    // The write at hand would be entry size() + 1. With failAt 2 the first write compares 1 with 2
    // and is kept, and the second compares 2 with 2 and is refused. A refused write adds no entry,
    // so the number stays at 2 and later writes are refused as well.
    if (failAt != 0 && writes.size() + 1 >= failAt) {
      return false;
    }
    writes.emplace_back(bytes.begin, bytes.end);
    return true;
  }
  bool ReadSome(char*, char*, std::size_t& count) override {
    count = 0;
    return false;
  }
  void Finish(std::int32_t status, UText<UTF8> text) override {
    // A second call would overwrite the first, so the tests see the last outcome.
    finished = std::to_string(status) + " " + text.StdString();
  }
  void CheckForStop() override {}

  // 0 refuses nothing.
  std::size_t failAt = 0;
  std::vector<std::string> writes;
  std::string finished;
};

class WriteHandlerResponseHeadTest : public testing::Test {
 protected:
  // Counted in microseconds since 1970. It must stay declared before installed, which is built
  // from it: members are built in order of declaration and destroyed in reverse.
  FakeClock clock{1'488'705'630'000'000};  // 2017-03-05 09:20:30 UTC
  ScopedClock installed{clock};
  RecordingClientWriter writer;
};

// Expected after the Content-Type and any extra head lines, and before Content-Length. Being a
// std::string, it can be joined to literals with "+".
const std::string kCacheLines =
    "Cache-Control: no-cache\r\nCache-Control: private\r\nExpires: 0\r\nPragma: no-cache\r\n"
    "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n";

TEST_F(WriteHandlerResponseHeadTest, PlainTextAnswerIsOneHeadWriteThenTheBody) {
  EXPECT_TRUE(WriteTextPlainResponse(writer, "hi", 200));
  // An ASSERT, because the indexing below would run past the end if fewer writes were recorded.
  ASSERT_EQ(writer.writes.size(), 2u);
  EXPECT_EQ(writer.writes[0],
            "HTTP/1.1 200 OK\r\nDate: Sun, 05 Mar 2017 09:20:30 GMT\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain\r\n" +
                kCacheLines + "Content-Length: 2\r\nx-tarvok-itclient-status: 1\r\n\r\n");
  EXPECT_EQ(writer.writes[1], "hi");
  EXPECT_EQ(writer.finished, "200 hi");
}

// Each case compares the start and the end of the head and leaves the cache lines between them to
// the test above. The x-tarvok-itclient-status line is expected in the 200 cases, while the other
// statuses end with Content-Length. 206 and 418 get the words "Internal Error", as 500 does.
TEST_F(WriteHandlerResponseHeadTest, StatusLinesEndsAndDateLinesFollowTheFlags) {
  const struct {
    const char* name;
    std::int32_t status;
    // A "Date:" line in here takes the place of the generated one. The match is case-sensitive, so
    // with "date: x" the head carries both lines.
    const char* extraHead;
    // Takes the Date line away together with the status line: the expected head then opens with
    // MIME-Version.
    bool noStatusLine;
    bool forceZero;
    std::string start;
    std::string end;
  } cases[] = {
      {"302", 302, "", false, false, "HTTP/1.1 302 Object Moved\r\nDate: ",
       "Content-Length: 2\r\n\r\n"},
      {"500", 500, "", false, false, "HTTP/1.1 500 Internal Error\r\n", "Content-Length: 2\r\n\r\n"},
      {"206", 206, "", false, false, "HTTP/1.1 206 Internal Error\r\n", "Content-Length: 2\r\n\r\n"},
      // A failure's own words, not another status's.
      {"413", 413, "", false, false, "HTTP/1.1 413 Request Entity Too Large\r\n",
       "Content-Length: 2\r\n\r\n"},
      {"408", 408, "", false, false, "HTTP/1.1 408 Request Timeout\r\n",
       "Content-Length: 2\r\n\r\n"},
      {"418", 418, "", false, false, "HTTP/1.1 418 Internal Error\r\n",
       "Content-Length: 2\r\n\r\n"},
      {"force zero", 200, "", false, true, "HTTP/1.1 200 OK\r\n",
       "Content-Length: 2\r\nx-tarvok-itclient-status: 0\r\n\r\n"},
      {"no status line", 200, "", true, false, "MIME-Version: 1.0\r\n",
       "x-tarvok-itclient-status: 1\r\n\r\n"},
      {"own Date", 404, "Date: x\r\n", false, false,
       "HTTP/1.1 404 Not Found\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\nDate: x\r\n",
       "Content-Length: 2\r\n\r\n"},
      {"lower-case date", 404, "date: x\r\n", false, false,
       "HTTP/1.1 404 Not Found\r\nDate: Sun, 05 Mar 2017 09:20:30 GMT\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/plain\r\ndate: x\r\n",
       "Content-Length: 2\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClientWriter one;
    EXPECT_TRUE(WriteTextPlainResponseWithHead(one, "hi", c.extraHead, c.status, c.noStatusLine,
                                               c.forceZero));
    ASSERT_EQ(one.writes.size(), 2u);
    const std::string& head = one.writes[0];
    EXPECT_EQ(head.substr(0, c.start.size()), c.start);
    // The sizes are unsigned. For a head shorter than the expected end, the subtraction below
    // would wrap and substr would throw.
    ASSERT_GE(head.size(), c.end.size());
    EXPECT_EQ(head.substr(head.size() - c.end.size()), c.end);
  }
}

TEST_F(WriteHandlerResponseHeadTest, RefusedWritesAreReportedThroughFinish) {
  // Refusing write 1 hits the head; refusing write 2, as below, lets the head through and hits the
  // body. The text given to Finish tells the two apart. This writer keeps its failAt to the end of
  // the test, so the Write in the last check is refused too.
  writer.failAt = 1;
  EXPECT_FALSE(WriteTextPlainResponse(writer, "hi", 200));
  EXPECT_EQ(writer.finished, "0 Unable to WriteClient header");

  RecordingClientWriter body;
  body.failAt = 2;
  EXPECT_FALSE(WriteTextHtmlResponse(body, "<p>", "", 200));
  EXPECT_EQ(body.finished, "0 Unable to WriteClient body");

  // An empty body is counted as 0 and never written.
  RecordingClientWriter empty;
  // A second write would be refused, so the true result shows that none was tried.
  empty.failAt = 2;
  EXPECT_TRUE(WriteTextPlainResponse(empty, "", 404));
  EXPECT_NE(empty.writes[0].find("Content-Length: 0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(empty.finished, "404 ");

  // As a DataReceiver the writer raises for a refused write.
  EXPECT_THROW(writer.Write("x", "x" + 1), WriteClientError);
}

// The pair stands in the head between Content-Type and the cache lines, and the same line with its
// CRLF is the whole body.
TEST_F(WriteHandlerResponseHeadTest, HeaderListIsBothHeadAndBody) {
  const HeadLinePair lines[] = {{"x-vyd-siteversion", "5"}};
  EXPECT_TRUE(WriteHeaderListResponse(writer, lines));
  ASSERT_EQ(writer.writes.size(), 2u);
  EXPECT_NE(writer.writes[0].find("Content-Type: text/plain\r\nx-vyd-siteversion: 5\r\nCache"),
            std::string::npos);
  EXPECT_EQ(writer.writes[1], "x-vyd-siteversion: 5\r\n");
}

// A line may start at the beginning of the head or after CRLF, a lone CR or a lone LF. The name is
// matched with its case, with or without its ":", and must be the whole name, so "Dates" is no
// match for "Date". In the second case the result runs on through the lines that begin with a tab
// or a blank and stops before "C: 2", without the final line end. No match gives empty text.
TEST(FindHeadLineTest, FindsWholeLinesAtLineStartsWithTheirFolds) {
  const struct {
    const char* head;
    const char* name;
    const char* line;
  } cases[] = {
      {"Date: x\r\n", "Date", "Date: x"},
      {"A: 1\r\nDate: y\r\n\tz\r\n B\r\nC: 2\r\n", "Date:", "Date: y\r\n\tz\r\n B"},
      {"XDate: 1\nDate: 2", "Date", "Date: 2"},
      {"A: 1\rDate: 3\r\n", "Date", "Date: 3"},
      {"date: 4\r\n", "Date", ""},
      {"Dates: 5\r\n", "Date", ""},
      {"", "Date", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(FindHeadLine(c.head, c.name).StdString(), c.line);
  }
}

}  // namespace
