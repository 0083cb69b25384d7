/*
 * Checks the answers to VYDGatherMirrorNew URLs as text: the short replies that carry a status and
 * one message, and the HTML status report with its Failed, Ready and In Process sections. A test
 * sends a URL through Dispatch, which runs the command on the fixture's gather state and site map
 * and gives back what the recording writer collected. Head and Body split that answer at its first
 * blank line. Dates come from the fixture's clock, so whole pages can be compared with fixed text.
 */
#include "Relay/GatherService/SiteGather/GatherOperatorReplies.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ClientWriter.h"
#include "tests/fakes/Relay/GatherStateFixture.h"

namespace {

// Keeps every byte the answer writes.
class RecordingClientWriter : public ClientWriter {
 public:
  bool WriteAll(ConstByteRange bytes) override {
    written.append(bytes.begin, bytes.end);
    return true;
  }
  // A zero count with false gives a caller no request bytes, so the answers under test depend on
  // the URL and the gather state alone.
  bool ReadSome(char*, char*, std::size_t& count) override {
    count = 0;
    return false;
  }
  void Finish(std::int32_t, UText<UTF8>) override {}
  void CheckForStop() override {}

  std::string written;
};

struct GatherOperatorRepliesTest : GatherStateFixture {
  RecordingClientWriter writer;

  // Clears the writer first, because WriteAll appends: without it a second call in one test would
  // return both answers joined.
  std::string Dispatch(const std::string& url) {
    writer.written.clear();
    DispatchGatherMirrorNewCommand(UText<UTF8>(url), writer, *state, *map);
    return writer.written;
  }
  // Without a blank line, find gives npos and the sum wraps to 3, so the result is the answer from
  // its fourth byte; on an empty answer substr throws.
  static std::string Body(const std::string& answer) {
    return answer.substr(answer.find("\r\n\r\n") + 4);
  }
  // Keeps the CRLF of the last header line, so a search for "\r\nName: value\r\n" also matches
  // when that header comes last.
  static std::string Head(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n\r\n") + 2);
  }
};

const char kVersionBody[] =
    "<HTML><HEAD>\r\n</HEAD><BODY>\r\n<P>\r\nVYDGatherMirrorNew version 9.7.3.12\r\n"
    "</BODY></HTML>\r\n";

TEST_F(GatherOperatorRepliesTest, ShortRepliesByCommand) {
  struct Case {
    const char* url;
    const char* statusLine;
    const char* message;
  };
  // The command matches in either case, with a query after it and with its dash written as %2D.
  // "-reportx" gets 6,0, which shows that a known command followed by more text is not taken for
  // that command.
  const Case cases[] = {
      {"/cgi-bin/qzenterprise/VYDGatherMirrorNew.exe/-VERSION", "x-vyd-gather-mirror-status: 1,0",
       "VYDGatherMirrorNew version 9.7.3.12"},
      {"/cgi-bin/qzenterprise/VYDGatherMirrorNew.exe/-version?x=1",
       "x-vyd-gather-mirror-status: 1,0", "VYDGatherMirrorNew version 9.7.3.12"},
      {"/cgi-bin/qzenterprise/VYDGatherMirrorNew.exe/%2Dversion", "x-vyd-gather-mirror-status: 1,0",
       "VYDGatherMirrorNew version 9.7.3.12"},
      {"/cgi-bin/qzenterprise/VYDGatherMirrorNew.exe/-nothing", "x-vyd-gather-mirror-status: 6,0",
       "invalid command"},
      {"/cgi-bin/qzenterprise/VYDGatherMirrorNew.exe/-reportx", "x-vyd-gather-mirror-status: 6,0",
       "invalid command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string answer = Dispatch(c.url);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(Head(answer).find("\r\nSTATUS: 200\r\n"), std::string::npos) << answer;
    EXPECT_NE(Head(answer).find(std::string("\r\n") + c.statusLine + "\r\n"), std::string::npos)
        << answer;
    EXPECT_NE(Head(answer).find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_EQ(Body(answer), std::string("<HTML><HEAD>\r\n</HEAD><BODY>\r\n<P>\r\n") + c.message +
                                "\r\n</BODY></HTML>\r\n");
  }
  EXPECT_EQ(Body(Dispatch("/x/-Version")), kVersionBody);
}

// The message is the caller's HTML: its fixed text keeps its quotes (the caller escapes what it
// puts in, GatherMirror's plug-in tests show it).
TEST_F(GatherOperatorRepliesTest, TheReplyWritesItsMessageAsGivenAndOmitsAZeroGatherStatus) {
  ASSERT_TRUE(WriteGatherMirrorNewReply(writer, "Must provide a \"url\" parameter.", 200, 0, 0));
  EXPECT_EQ(Head(writer.written).find("x-vyd-gather-mirror-status"), std::string::npos);
  EXPECT_NE(Head(writer.written).find("\r\nSTATUS: 200\r\n"), std::string::npos);
  EXPECT_EQ(Body(writer.written),
            "<HTML><HEAD>\r\n</HEAD><BODY>\r\n<P>\r\nMust provide a \"url\" parameter.\r\n"
            "</BODY></HTML>\r\n");
  // The search below covers everything written, so the first reply must go before the second is
  // recorded.
  writer.written.clear();
  ASSERT_TRUE(WriteGatherMirrorNewReply(writer, "missing url", 400, 7, 3));
  EXPECT_NE(writer.written.find("\r\nSTATUS: 400\r\nx-vyd-gather-mirror-status: 7,3\r\n"),
            std::string::npos);
}

// Starts after the status and Date lines, since the date differs between the two tests that share
// this text, and ends where the Failed section begins.
const char kPageHead[] =
    "STATUS: 200\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n"
    "Cache-Control: private\r\nStrict-Transport-Security: max-age=31536000; "
    "includeSubDomains\r\nExpires: 0\r\nPragma: no-cache\r\n\r\n<HTML><HEAD>\r\n<TITLE>Gather "
    "Status Report</TITLE>\r\n</HEAD><BODY>\r\n<P><BIG><DIV ALIGN=CENTER>Gather Status "
    "Report</DIV></BIG>\r\n<STYLE TYPE=\"text/css\">\r\n<!--\r\n.indented\r\n   {\r\n   "
    "padding-left: 20pt;\r\n   padding-right: 20pt;\r\n   }\r\n-->\r\n</STYLE>\r\n";
const char kNowText[] = "Sat, 05 Mar 2016 10:20:30 +0000";

TEST_F(GatherOperatorRepliesTest, AnEmptyReportHasItsThreeSections) {
  const std::string expected = std::string("HTTP/1.1 200 OK\r\nDate: ") + kNowText + "\r\n" +
                               kPageHead +
                               "<P><b>Failed:</b>\r\n<DIV CLASS=\"indented\">\r\n</DIV></P>\r\n"
                               "<P><b>Ready:</b>\r\n<DIV CLASS=\"indented\">\r\n</DIV></P>\r\n"
                               "<P><b>In Process:</b>\r\n<DIV CLASS=\"indented\">\r\n</DIV></P>\r\n"
                               "</DIV></P>\r\n</BODY></HTML>\r\n";
  // No command, a bare slash and "-REPORT" all give the report, and the program's name may be in
  // upper case.
  for (const char* url : {"/cgi-bin/qzenterprise/VYDGatherMirrorNew.exe",
                          "/cgi-bin/qzenterprise/VYDGatherMirrorNew.exe/",
                          "/cgi-bin/qzenterprise/VYDGatherMirrorNew.exe/-REPORT",
                          "/cgi-bin/qzenterprise/VYDGATHERMIRRORNEW.EXE"}) {
    EXPECT_EQ(Dispatch(url), expected) << url;
  }
}

TEST_F(GatherOperatorRepliesTest, TheReportListsEachSiteInItsSection) {
  // With ID 1 reserved, the first queued site gets ID 2, the number written out in the expected
  // Failed entry.
  ASSERT_TRUE(map->ReserveIDsThrough(1));
  state->QueueSiteGatherRequest("http://h/x/fail<ed>", ExpectedSiteVersion::Integral(3), 0, false);
  const std::uint32_t failed = map->GetSiteID("http://h/x/fail<ed>");
  ASSERT_EQ(failed, 2u);
  // The gather state keeps a failure's text behind the site ID.
  state->FailedSiteGather(failed, ExpectedSiteVersion::Integral(3), "x<y");
  const std::uint32_t ready = Commit("http://h/x/ready", 42);
  state->QueueSiteGatherRequest("http://h/x/busy", ExpectedSiteVersion::Integral(5), 0, false);
  const std::uint32_t busy = map->GetSiteID("http://h/x/busy");
  // A mapped URL without record is in no section.
  ASSERT_NE(map->GetOrCreateSiteID("http://h/x/norecord"), 0u);
  // Moves the clock from 10:20:30 to 10:21:30 after all three sites are set up. The Ready entry
  // keeps its commit time, while the Failed and In Process entries show the time of the report.
  clock.Advance(60 * kMicrosecondsPerSecond);
  const std::string later = "Sat, 05 Mar 2016 10:21:30 +0000";

  const std::string page = Dispatch("/cgi-bin/qzenterprise/VYDGatherMirrorNew.exe/-report");
  const std::string expected =
      "<P><b>Failed:</b>\r\n<DIV CLASS=\"indented\">\r\n"
      "<P><pre>Id: 2\tDate: " +
      later +
      "\r\nUrl: http://h/x/fail&lt;ed&gt;\r\nError Message: 2: x&lt;y\r\n</pre><br></DIV></P>\r\n"
      "<P><b>Ready:</b>\r\n<DIV CLASS=\"indented\">\r\n"
      "<P><pre>Id: " +
      std::to_string(ready) + "\tDate: " + kNowText +
      "\tVersion: 42\r\nUrl: http://h/x/ready\r\n</pre><br></DIV></P>\r\n"
      "<P><b>In Process:</b>\r\n<DIV CLASS=\"indented\">\r\n"
      "<P><pre>Id: " +
      std::to_string(busy) + "\tDate: " + later +
      "\r\nUrl: http://h/x/busy\r\n</pre><br></DIV></P>\r\n"
      "</DIV></P>\r\n</BODY></HTML>\r\n";
  // Must stop the test on a miss: the substr below adds to the found position, and npos would wrap
  // to a meaningless offset.
  ASSERT_NE(page.find(kPageHead), std::string::npos);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nDate: " + later + "\r\n")) << page;
  // Compares through to the end of the page, so an entry for the URL without a record would fail
  // here.
  EXPECT_EQ(page.substr(page.find(kPageHead) + std::strlen(kPageHead)), expected);
  EXPECT_EQ(page.find("Content-Length"), std::string::npos);
}

}  // namespace
