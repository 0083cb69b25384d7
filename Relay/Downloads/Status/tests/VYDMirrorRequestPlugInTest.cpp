/*
 * Drives the mirror request plug-in over real sockets in a running server, and its URL parsing and
 * status building directly. The fixture builds a scratch download state, hands the plug-in to the
 * registry and starts the server; a test then writes rows into the state, sends a request and
 * compares the answer, or lets the manager work and reads its queue. The plug-in has one request
 * thread, so the helpers wait until it is free before they return. Without that wait a following
 * request could be refused as too busy. Chunked answers are read by a parser of their own, which
 * shows whether the last chunk arrived.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Relay/Downloads/Status/DownloadReport.h"
#include "Relay/Downloads/Status/Errors.h"
#include "Relay/Downloads/Status/MirrorRequestURL.h"
#include "Relay/Downloads/Status/VYDMirrorRequestPlugIn.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "Shared/Portable/Vantreel/Formats/ZlibDataMaker.h"
#include "tests/fakes/HTTP/OtherProgramPeers.h"
#include "tests/fakes/Interfaces/FakeRelayComponents.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "tests/fakes/RecordingReceiver.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using T = DownloadRequestTarget;

constexpr const char* kPlugInPath = "/cgi-bin/qzenterprise/VYDMirrorRequest.exe";
// Compared byte for byte, line ends included, as the start of the status page.
constexpr const char* kPageHead =
    "<HTML><HEAD>\r\n<TITLE>Download Status Report</TITLE>\r\n</HEAD><BODY>\r\n"
    "<P><BIG><DIV ALIGN=CENTER>Download Status Report</DIV></BIG>\r\n"
    "<STYLE TYPE=\"text/css\">\r\n<!--\r\n.indented\r\n   {\r\n   padding-left: 20pt;\r\n"
    "   padding-right: 20pt;\r\n   }\r\n-->\r\n</STYLE>\r\n";

// The expected configuration message page. The text goes in as it is, so a message with HTML
// special characters would have to be passed already escaped.
std::string Message(const std::string& text) {
  return "<HTML><HEAD>\r\n<TITLE>Configuration message</TITLE>\r\n</HEAD><BODY>\r\n<P>\r\n" +
         text + "\r\n</BODY></HTML>\r\n";
}

// One chunked answer read straight from the socket: the head and the body joined from its chunks.
struct ChunkedAnswer {
  std::string head;
  std::string body;
  bool ended = false;  // the last chunk arrived
};

// Collects bytes until the last chunk is complete. The raw text is parsed again from its start
// after each receive, so a chunk split over several receives needs no state carried between
// rounds.
ChunkedAnswer ReadChunked(TestClient& client) {
  std::string raw;
  ChunkedAnswer answer;
  char buffer[16384];
  for (;;) {
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      answer.head = raw.substr(0, headEnd);
      std::size_t at = headEnd + 4;
      // The body is built anew on each pass; without the clear, chunks joined on an earlier pass
      // would appear twice.
      answer.body.clear();
      for (;;) {
        const std::size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos) {
          break;
        }
        // The size line is hexadecimal and the conversion stops at its line end: "1f4" gives 500.
        const std::size_t size = std::strtoul(raw.c_str() + at, nullptr, 16);
        // A chunk counts only when its data and the line end after it are here. For the size line
        // "3" that means 3 + 2 bytes after the line; until then more is received.
        if (raw.size() < lineEnd + 2 + size + 2) {
          break;
        }
        answer.body += raw.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
        if (size == 0) {
          // Bytes after the last chunk leave this false, so a test that requires the end also
          // rules out anything sent behind the answer.
          answer.ended = at == raw.size();
          return answer;
        }
      }
    }
    const ssize_t count = ::recv(client.Socket(), buffer, sizeof buffer, 0);
    // A closed connection or an error returns what was joined so far, with "ended" still false.
    if (count <= 0) {
      return answer;
    }
    raw.append(buffer, static_cast<std::size_t>(count));
  }
}

// The plug-in in a running server over a scratch download state; the operator check admits what
// the test says.
struct VYDMirrorRequestPlugInTest : ::testing::Test, DownloadManagerFixture {
  // The test's clients play programs of the relay's machine, not the relay itself.
  OtherProgramPeers ownPeers;
  const StartedSocketSystem started;
  // Writing to a socket whose peer has closed raises SIGPIPE, which by default would end the whole
  // test program.
  const IgnoredSIGPIPE ignoredSIGPIPE;
  HTTPServerConfiguration configuration{"VYDRelay"};
  PlugInRegistry registry;
  // Atomic because the test's thread writes it while a request thread may read it.
  std::atomic<bool> operatorAdmits{false};
  FakeRelayComponents operators;
  // Not owned: the registry holds the plug-in, and this pointer only serves to watch its running
  // threads.
  VYDMirrorRequestPlugIn* plugIn = nullptr;
  // Declared last and so destroyed first, while the registry and the components that the plug-in
  // borrows still exist.
  std::unique_ptr<RunningServer> server;

  VYDMirrorRequestPlugInTest() {
    settings.maxDownloadJobs = 0;
    // Comes before the plug-in is made, which takes the manager by reference.
    Make();
    operators.isOperatorRequest = [this](const HTTPRequestParameters&) {
      return operatorAdmits.load();
    };
    auto made =
        std::make_unique<VYDMirrorRequestPlugIn>(settings, cache, *manager, operators, ownPeers);
    // Taken before the move, after which "made" is empty.
    plugIn = made.get();
    registry.Register(std::move(made));
    server = std::make_unique<RunningServer>(configuration, registry);
  }
  ClientAnswer Ask(const std::string& target, const char* from = "127.0.0.1",
                   const std::string& method = "GET") {
    TestClient client(server->Port(), from);
    client.Send(method + " " + target + " HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\n\r\n");
    const ClientAnswer answer = client.ReadAnswer();
    AwaitFreeThread();
    return answer;
  }
  // The one request thread is given back once the answer is out; the next request waits for it.
  void AwaitFreeThread() {
    // The limit keeps a thread that never ends from hanging the test; the check after the loop
    // then reports it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (plugIn->RunningThreads() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(plugIn->RunningThreads(), 0u);
  }
  ChunkedAnswer AskChunked(const std::string& target) {
    TestClient client(server->Port(), "127.0.0.1");
    client.Send("GET " + target + " HTTP/1.1\r\nHost: relay\r\n\r\n");
    const ChunkedAnswer answer = ReadChunked(client);
    AwaitFreeThread();
    return answer;
  }
  // The manager has to do a round of work first, since a retry shows in the queue only after that.
  std::vector<std::string> Queued() {
    manager->DoWork();
    return QueueTexts();
  }
};

// Takes the short answers one by one, each with its page and its code, and then looks at the queue
// to see that exactly one request had an effect.
TEST_F(VYDMirrorRequestPlugInTest, AnswersConfigurationMessagesAndRetriesFailedDownloads) {
  const std::string base = kPlugInPath;
  for (const char* command : {"/-version", "/-VERSION"}) {
    const ClientAnswer version = Ask(base + command);
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.Header("Content-Type"), "text/html");
    EXPECT_EQ(version.Header("x-vyd-download-mirror-status"), "1");
    EXPECT_EQ(version.body, Message("VYDMirrorRequest version 9.7.3.12"));
  }
  const T five = T::Indexed(5, 1, UText<UTF8>("http://h/5"));
  const T seven = T::Indexed(7, 1, UText<UTF8>("http://h/7"));
  const T done = T::Indexed(8, 1, UText<UTF8>("http://h/8"));
  state.SetFailed(five, DownloadErrorRecord{});
  state.SetFailed(seven, DownloadErrorRecord{});
  // Action 8 is taken through to completed, so that a retry can also be asked of an action that is
  // known but has nothing failed.
  state.SetQueued(done);
  state.SetCompleted(done);
  // "0" is a proper id that merely has no failed download here, while "-0" and 4294967296, one
  // above the 32-bit range, are no ids at all. In the last case the parameter name matches in
  // either letter case and the later value wins, so 7 is retried and 5 is not. Code 1 goes with a
  // started retry as well as with "has not failed", so the message has to be compared too.
  const struct {
    std::string method;
    std::string target;
    std::string message;
    const char* code;
  } cases[] = {
      {"GET", base + "/-x", "invalid command", "9"},
      {"POST", base + "/-retry?id=7", "Incorrect submit method.", "11"},
      {"GET", base + "/-retry", "Missing required parameter(s).", "14"},
      {"GET", base + "/-retry?x=1", "Missing action id.", "14"},
      {"GET", base + "/-retry?id=0", "That download has not failed.", "1"},
      {"GET", base + "/-retry?id=abc", "Invalid action id.", "14"},
      {"GET", base + "/-retry?id=-0", "Invalid action id.", "14"},
      {"GET", base + "/-retry?id=4294967296", "Invalid action id.", "14"},
      {"GET", base + "/-retry?id=8", "That download has not failed.", "1"},
      {"GET", base + "/-retry?ID=5&id=7", "Request retry started.", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const ClientAnswer answer = Ask(c.target, "127.0.0.1", c.method);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, Message(c.message));
    EXPECT_EQ(answer.Header("x-vyd-download-mirror-status"), c.code);
  }
  // A FAILED row just written is not due: only a retry now queues it.
  EXPECT_THAT(Queued(), ElementsAre(Text(seven)));
}

// The page's retry link of every failed action retries it, action 0 (the dynamic downloads asked
// without an action) as any other.
TEST_F(VYDMirrorRequestPlugInTest, TheRetryLinkOfEveryFailedActionRetriesIt) {
  // Action 0 with a SHA-1 digest of forty "a" digits, the length that algorithm requires.
  const T dynamic = T::Dynamic(0, HashValueFromHex(std::string(40, 'a'), kSHA1NID), 3,
                               UText<UTF8>("http://h/d"));
  const T indexed = T::Indexed(5, 1, UText<UTF8>("http://h/5"));
  state.SetFailed(dynamic, DownloadErrorRecord{0, CopiedUString<UTF8>("refused")});
  state.SetFailed(indexed, DownloadErrorRecord{2, CopiedUString<UTF8>("boom")});
  const std::string body = AskChunked(kPlugInPath).body;
  std::vector<std::string> links;
  for (std::size_t at = body.find("<A HREF=\""); at != std::string::npos;
       at = body.find("<A HREF=\"", at + 1)) {
    // 9 is the length of the text searched for, so the link begins right after the opening quote
    // and ends before the next one.
    const std::size_t begin = at + 9;
    links.push_back(body.substr(begin, body.find('"', begin) - begin));
  }
  // Stops the test on a mismatch, because the requests below follow exactly these links. Action 0
  // is listed before action 5.
  ASSERT_THAT(links, ElementsAre(std::string(kPlugInPath) + "/-retry?id=0",
                                 std::string(kPlugInPath) + "/-retry?id=5"));
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    const ClientAnswer answer = Ask(link);
    EXPECT_EQ(answer.body, Message("Request retry started."));
    EXPECT_EQ(answer.Header("x-vyd-download-mirror-status"), "1");
  }
  // Both are queued by one round of work; their order is left open.
  EXPECT_THAT(Queued(), ::testing::UnorderedElementsAre(Text(dynamic), Text(indexed)));
}

// One request at a time by default: a request whose body is still awaited once its first block
// came holds the only thread.
TEST_F(VYDMirrorRequestPlugInTest, ASecondConcurrentRequestIsRefused) {
  TestClient holding(server->Port(), "127.0.0.1");
  // Fills the first body block exactly, while the announced length is four bytes more, so the
  // request stays unfinished.
  const std::string block(HTTPRequestParameters::kFirstBodyBlockBytes, 'b');
  holding.Send(std::string("POST ") + kPlugInPath + "/-version HTTP/1.1\r\nHost: relay\r\n" +
               "Content-Length: " + std::to_string(block.size() + 4) + "\r\n\r\n" + block);
  // The answer arrives before the body is complete, so having read it does not mean that the
  // thread is free.
  EXPECT_EQ(holding.ReadAnswer().status, 200);
  TestClient second(server->Port(), "127.0.0.1");
  second.Send(std::string("GET ") + kPlugInPath + "/-version HTTP/1.1\r\nHost: relay\r\n\r\n");
  const ClientAnswer refused = second.ReadAnswer();
  // The refusal is immediate: the second request is not kept waiting for the thread.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Server too busy");
  // These are the four missing bytes. With them the first request ends and its thread comes back,
  // and the last check shows that the plug-in serves again.
  holding.Send("body");
  AwaitFreeThread();
  EXPECT_EQ(Ask(std::string(kPlugInPath) + "/-version").status, 200);
}

// The page, the reports and retries answer the relay's own machine or an admitted operator; the
// version text answers anyone.
TEST_F(VYDMirrorRequestPlugInTest, OnlyTheLocalMachineOrAnOperatorSeesAndRetries) {
  const std::string base = kPlugInPath;
  // The empty command is the status page itself. The version command is left out, as it has no
  // guard.
  const char* const guarded[] = {"", "/-retry?id=5", "/-textreport", "/-compressedtextreport"};
  for (const char* command : guarded) {
    SCOPED_TRACE(command);
    const ClientAnswer refused = Ask(base + command, "127.0.0.2");
    EXPECT_EQ(refused.status, 403);
    EXPECT_THAT(refused.body, HasSubstr("<h1>403 -- Forbidden</h1>"));
    EXPECT_EQ(Ask(base + command, "127.0.0.1").status, 200);
    ownPeers.useKernel = true;
    EXPECT_EQ(Ask(base + command, "127.0.0.1").status, 403);
    ownPeers.useKernel = false;
  }
  EXPECT_EQ(Ask(base + "/-version", "127.0.0.2").status, 200);
  // The same stranger's address now gets through for each guarded command. Status 200 shows only
  // admission: the retry of action 5 has nothing to retry and still answers 200.
  operatorAdmits = true;
  for (const char* command : guarded) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Ask(base + command, "127.0.0.2").status, 200);
  }
}

// Compares the whole page for an empty state, then fills each section and checks that every action
// stands under its heading and that markup in URLs and error texts arrives escaped.
TEST_F(VYDMirrorRequestPlugInTest, ThePageListsActionsBySectionWithTheirTextsEscaped) {
  // With nothing to list, all four sections are still written, each with an empty block.
  const std::string empty = kPageHead +
                            std::string("<P><b>Failed:</b><DIV CLASS=\"indented\">\r\n</DIV></P>\r\n"
                                        "<P><b>Ready:</b><DIV CLASS=\"indented\">\r\n</DIV></P>\r\n"
                                        "<P><b>In process:</b><DIV CLASS=\"indented\">\r\n"
                                        "</DIV></P>\r\n"
                                        "<P><b>Pending:</b><DIV CLASS=\"indented\">\r\n"
                                        "</DIV></P>\r\n</BODY></HTML>");
  const ChunkedAnswer none = AskChunked(kPlugInPath);
  EXPECT_TRUE(none.ended);
  EXPECT_EQ(none.body, empty);

  const T failed = T::Indexed(5, 1, UText<UTF8>("http://h/5"));
  state.SetFailed(failed, DownloadErrorRecord{2, CopiedUString<UTF8>("boom")});
  // Markup in both the URL and the error text, since the page shows both and each has to be
  // escaped.
  const T hostile = T::Indexed(9, 1, UText<UTF8>("http://h/<script>x</script>"));
  state.SetFailed(hostile, DownloadErrorRecord{2, CopiedUString<UTF8>("<b>e</b>")});
  const T ready = T::Indexed(6, 1, UText<UTF8>("http://h/6"));
  // Action 6 gets its list of downloads, and both its download and its URL request are completed.
  state.ReplaceActionDownloads(6, {ready});
  state.SetQueued(ready);
  state.SetCompleted(ready);
  state.SetQueued(T::URLRequest(6));
  state.SetCompleted(T::URLRequest(6));
  CacheBytes("six", "six");
  WriteFile(scratch.Path("probe"), "six");
  // The probe file holds the same bytes as the cached entry, so its SHA-1 ties the download to
  // that entry. This is where the "3 bytes" on the page come from.
  state.SetIndexedHash(6, 1, MakeSHA256AndSHA1Hashes(scratch.Location("probe"), nullptr).SHA1());
  // An expected size of 1000 with 500 bytes written below gives "500 bytes of 1000" on the page.
  const T running = T::Indexed(7, 1, UText<UTF8>("http://h/7"), std::nullopt, 1000);
  state.SetQueued(running);
  state.SetDownloading(running);
  WriteDownload(running, std::string(500, 'x'));
  // Action 8 is entered before action 4, yet the page must list 4 first, so the order cannot come
  // from insertion.
  state.SetNew(T::Indexed(8, 1, UText<UTF8>("http://h/8")));
  state.SetNew(T::Indexed(4, 1, UText<UTF8>("http://h/4")));

  // Keep-alive: the page ends with its last chunk, and the connection serves on.
  TestClient client(server->Port(), "127.0.0.1");
  client.Send(std::string("GET ") + kPlugInPath + "/-REPORT HTTP/1.1\r\nHost: relay\r\n\r\n");
  const ChunkedAnswer page = ReadChunked(client);
  ASSERT_TRUE(page.ended);
  EXPECT_THAT(page.head, HasSubstr("Content-Type: text/html"));
  // The next request goes out on the same connection but needs the same single thread.
  AwaitFreeThread();
  client.Send(std::string("GET ") + kPlugInPath + "/-version HTTP/1.1\r\nHost: relay\r\n\r\n");
  EXPECT_EQ(client.ReadAnswer().status, 200);

  const std::string& body = page.body;
  const std::string action5 =
      std::string("<P>Action: 5 <A HREF=\"") + kPlugInPath +
      "/-retry?id=5\">Retry Mirror Request</A><br>url 1: http://h/5<br>Error Status: Error "
      "downloading {" + Text(failed) + "}: boom\r\n";
  // The time is read back from the row, because the state stamped it when the download started; a
  // time taken here could differ.
  const std::string running7 =
      "<P>Action: 7 downloading " +
      FormatInternetDate(state.GetState(running)->lastUpdate, GetUTCOffsetMicroseconds())
          .Text()
          .StdString() +
      "<br>url 1 500 bytes of 1000: http://h/7";
  const std::size_t failedAt = body.find("<b>Failed:</b>");
  const std::size_t readyAt = body.find("<b>Ready:</b>");
  const std::size_t runningAt = body.find("<b>In process:</b>");
  const std::size_t pendingAt = body.find("<b>Pending:</b>");
  // Searching backwards from position 0 can match only there, so this tests that the page starts
  // with the head.
  EXPECT_EQ(body.rfind(kPageHead, 0), 0u);
  // A text that is not found has the largest possible position, so on the left of "less than" it
  // fails the check. The chain follows the page: heading, its actions in ascending order, next
  // heading.
  EXPECT_LT(failedAt, body.find(action5));
  EXPECT_LT(body.find(action5), body.find("<P>Action: 9 "));
  EXPECT_LT(body.find("<P>Action: 9 "), readyAt);
  EXPECT_LT(readyAt, body.find("<P>Action: 6<br>url 1 3 bytes of"));
  EXPECT_LT(body.find("<P>Action: 6<br>"), runningAt);
  EXPECT_LT(runningAt, body.find(running7));
  EXPECT_LT(body.find(running7), pendingAt);
  EXPECT_LT(pendingAt, body.find("<P>Action: 4<br>url 1: http://h/4"));
  EXPECT_LT(body.find("<P>Action: 4<br>"), body.find("<P>Action: 8<br>url 1: http://h/8"));
  EXPECT_THAT(body, HasSubstr("http://h/&lt;script&gt;x&lt;/script&gt;"));
  EXPECT_THAT(body, HasSubstr("}: &lt;b&gt;e&lt;/b&gt;\r\n"));
  EXPECT_THAT(body, Not(HasSubstr("<script>")));
  EXPECT_THAT(body, Not(HasSubstr("<b>e")));
  // The closing tags are 14 characters long, and unlike the message pages no line end follows
  // them.
  EXPECT_EQ(body.substr(body.size() - 14), "</BODY></HTML>");
}

// Compares the whole XML document, then fetches it deflated and expects the same bytes after
// inflating.
TEST_F(VYDMirrorRequestPlugInTest, TheReportIsTheDocumentOfTheStatePlainOrDeflated) {
  const T failed = T::Indexed(5, 1, UText<UTF8>("http://h/a"));
  // A time of 0 gives the fixed 1970 date, so the document does not depend on the clock. The empty
  // error record reads "(unspecified)" in the action's error but leaves ErrorString empty in the
  // download's own status.
  state.SetState(failed, DownloadStateRecord{DownloadStateStatus::kFailed, 0, 0,
                                             DownloadErrorRecord{}});
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<DownloadReport>\n"
      "\t<ActionDownload>\n"
      "\t\t<ActionID>5</ActionID>\n"
      "\t\t<State>Failed</State>\n"
      "\t\t<Error>Error downloading {" + Text(failed) + "}: (unspecified)\r\n</Error>\n"
      "\t\t<IsActive>false</IsActive>\n"
      "\t\t<Date>Thu, 01 Jan 1970 00:00:00 +0000</Date>\n"
      "\t\t<Downloads>\n"
      "\t\t\t<DownloadRequestTarget>\n"
      "\t\t\t\t<ActionID>5</ActionID>\n"
      "\t\t\t\t<Index>1</Index>\n"
      "\t\t\t\t<URL>http://h/a</URL>\n"
      "\t\t\t</DownloadRequestTarget>\n"
      "\t\t\t<Status>\n"
      "\t\t\t\t<State>FAILED</State>\n"
      "\t\t\t\t<Timestamp>Thu, 01 Jan 1970 00:00:00 +0000</Timestamp>\n"
      "\t\t\t\t<RetryCount>0</RetryCount>\n"
      "\t\t\t\t<Error>\n"
      "\t\t\t\t\t<ErrorCode>Generic</ErrorCode>\n"
      "\t\t\t\t\t<ErrorString></ErrorString>\n"
      "\t\t\t\t</Error>\n"
      "\t\t\t</Status>\n"
      "\t\t\t<Available>false</Available>\n"
      "\t\t\t<MinutesToNextRetry>0</MinutesToNextRetry>\n"
      "\t\t\t<RetryLimit>5</RetryLimit>\n"
      "\t\t</Downloads>\n"
      "\t</ActionDownload>\n"
      "</DownloadReport>";
  const ChunkedAnswer plain = AskChunked(std::string(kPlugInPath) + "/-textreport");
  ASSERT_TRUE(plain.ended);
  EXPECT_THAT(plain.head, HasSubstr("Content-Type: text/xml"));
  EXPECT_THAT(plain.head, Not(HasSubstr("Content-Encoding")));
  EXPECT_EQ(plain.body, expected);

  const ChunkedAnswer deflated = AskChunked(std::string(kPlugInPath) + "/-compressedtextreport");
  ASSERT_TRUE(deflated.ended);
  EXPECT_THAT(deflated.head, HasSubstr("Content-Encoding: deflate"));
  RecordingReceiver inflated;
  ZlibDecompressingDataMaker inflate;
  inflate.Attach(inflated);
  inflate.Begin();
  // The chunks were joined beforehand, so the inflater gets the deflated stream in one piece,
  // without the chunk framing.
  inflate.Write(deflated.body.data(), deflated.body.data() + deflated.body.size());
  inflate.End();
  EXPECT_EQ(inflated.bytes, expected);
}

// Whole minutes to the retry plus one, never a wrapped count once overdue, none at the limit.
TEST_F(VYDMirrorRequestPlugInTest, MinutesToTheNextRetry) {
  // 90 seconds are one whole minute plus one, 30 seconds none plus one. A retry 300 seconds
  // overdue gives 0, where an unsigned difference would have wrapped to a huge count. Five retries
  // reach the limit, so there is no next retry to count down to.
  const struct {
    std::int64_t dueInSeconds;
    std::uint32_t retries;
    std::optional<std::uint32_t> minutes;
  } cases[] = {{90, 0, 2}, {30, 0, 1}, {-300, 0, 0}, {90, 5, std::nullopt}};
  const T target = T::Indexed(5, 1, UText<UTF8>("http://h/a"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dueInSeconds);
    // The retry falls due one interval after this time, so taking the interval off and adding the
    // offset places it that many seconds from now. Each positive offset lies 30 seconds above a
    // whole minute, so a slow run does not change the result.
    state.SetState(target, DownloadStateRecord{
                               DownloadStateStatus::kFailed,
                               CurrentTime() - settings.retryInterval +
                                   c.dueInSeconds * kMicrosecondsPerSecond,
                               0, std::nullopt});
    // All cases share one target, so its count is brought to zero before the wanted number of
    // retries is added.
    state.ResetRetryCount(target);
    for (std::uint32_t i = 0; i < c.retries; ++i) {
      state.IncrementRetryCount(target);
    }
    std::vector<DownloadStatus> statuses;
    BuildDownloadStatus(target, settings, cache, state, statuses);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].minutesToNextRetry, c.minutes);
  }
  // A target without a row in the state adds nothing to the list and raises no failure.
  std::vector<DownloadStatus> none;
  BuildDownloadStatus(T::Indexed(6, 1, UText<UTF8>("http://h/b")), settings, cache, state, none);
  EXPECT_THAT(none, IsEmpty());
}

// What reaches the command lookup, the retry parser and the retry base from a URL.
TEST(MirrorRequestURLTest, CommandsActionIDsAndTheRetryBase) {
  EXPECT_EQ(FindMirrorCommand("/cgi-bin/qzenterprise/VYDMirrorRequest.exe"),
            MirrorCommand::kStatusPage);
  // A slash after the plug-in's name, with no command behind it, still means the page.
  EXPECT_EQ(FindMirrorCommand("/cgi-bin/qzenterprise/VYDMirrorRequest.exe/"),
            MirrorCommand::kStatusPage);
  // "%52" is an "R", so the segment is decoded, then matched without regard to letter case, and
  // the query plays no part.
  EXPECT_EQ(FindMirrorCommand("/VYDMirrorRequest/-Text%52eport?x"), MirrorCommand::kTextReport);
  // The whole segment has to match; a known command with a letter more is invalid.
  EXPECT_EQ(FindMirrorCommand("/VYDMirrorRequest/-retryx"), MirrorCommand::kInvalid);
  // A semicolon separates parameters as "&" does, and the last id wins, here the largest that fits
  // 32 bits.
  EXPECT_EQ(ParseRetryActionID("/x/-retry?id=12;ID=4294967295"), 4294967295u);
  EXPECT_THROW(ParseRetryActionID("/x/-retry?id="), MirrorDownloadError);
  // Zero counts in each of these spellings; "%30" is "0" once decoded.
  for (const char* zero : {"/x/-retry?id=0", "/x/-retry?id=00", "/x/-retry?id=%30"}) {
    EXPECT_EQ(ParseRetryActionID(UText<UTF8>(zero)), 0u) << zero;
  }
  // A number here is decimal digits alone: a sign or a hexadecimal prefix is refused even where
  // the value would fit.
  for (const char* bad : {"/x/-retry?id=-0", "/x/-retry?id=+1", "/x/-retry?id=0x1"}) {
    EXPECT_THROW(ParseRetryActionID(UText<UTF8>(bad)), MirrorDownloadError) << bad;
  }
  // The command is cut off and the name keeps the letter case of the request, so the links lead
  // back to the path that was asked.
  EXPECT_EQ(MirrorRetryBase("/cgi-bin/qzenterprise/vydmirrorrequest.EXE/-report").Text().View(),
            "/cgi-bin/qzenterprise/vydmirrorrequest.EXE");
  EXPECT_EQ(MirrorRetryBase("/cgi-bin/qzenterprise/VYDMirrorRequest.exe").Text().View(),
            "/cgi-bin/qzenterprise/VYDMirrorRequest.exe");
  // The escapes decode to a quote and angle brackets. They come back as HTML entities, since the
  // base is placed inside a quoted link attribute, which a bare quote would end.
  EXPECT_EQ(MirrorRetryBase("/a%22%3E%3Cb/VYDMirrorRequest.exe?q").Text().View(),
            "/a&quot;&gt;&lt;b/VYDMirrorRequest.exe");
  // Without a segment that names the plug-in there is no base.
  EXPECT_EQ(MirrorRetryBase("/-report").Text().View(), "");
}

}  // namespace
