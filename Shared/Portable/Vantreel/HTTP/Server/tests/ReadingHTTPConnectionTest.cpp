#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ReadingHTTPConnection.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSContexts.h"
#include "tests/fakes/PKI/TLSTestSupport.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "tests/fakes/SocketTestSupport.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/HeapCount.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

constexpr std::int64_t kSecond = kMicrosecondsPerSecond;

// How feeding a head ended.
struct Outcome {
  // The status of the HTTPRequestError raised, 0 when none was.
  int status = 0;
  // The message of any other failure.
  std::string failure;
  // Bytes the client had sent when the connection was done or the failure raised.
  std::size_t sent = 0;
};

// A client on 127.0.0.2 connected to the server's listener, and the server's reading connection.
struct ReadingHTTPConnectionTest : ::testing::Test {
  ScratchDirectory scratch;
  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  HTTPServerConfiguration configuration{"VYDRelay"};
  FakeClock clock;
  HandleHolder client;

  // Accepts a new client (a TLS one with the context) and starts reading it at the clock's now.
  std::unique_ptr<ReadingHTTPConnection> Connect(SSL_CTX* tlsContext = nullptr) {
    configuration.PortNumber = 0;
    ListeningSocket listener(IPAddress("127.0.0.1"), configuration);
    client = ConnectTo("127.0.0.1", listener.PortForTest(), "127.0.0.2");
    const timeval bound{10, 0};  // no blocking read of the client waits for ever
    ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    EXPECT_TRUE(WaitReadable(listener.Socket(), 10 * kSecond));
    return std::make_unique<ReadingHTTPConnection>(listener.Accept(tlsContext), configuration,
                                                   clock.MonotonicMicroseconds());
  }

  void ClientSends(std::string_view bytes) {
    ASSERT_EQ(::write(client.Get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  // Lets the connection read until it has taken everything that arrived.
  static void ReadArrived(ReadingHTTPConnection& connection) {
    ASSERT_TRUE(WaitReadable(connection.Socket(), 10 * kSecond));
    do {
      connection.ReadSocket();
    } while (!connection.IsDone() && WaitReadable(connection.Socket(), 0));
  }

  // Sends the bytes in blocks of `block`, the connection reading each before the next is sent,
  // until everything was sent or the connection is done.
  Outcome Feed(ReadingHTTPConnection& connection, std::string_view bytes, std::size_t block) {
    Outcome outcome;
    try {
      for (std::size_t at = 0; at < bytes.size() && !connection.IsDone(); at += block) {
        const std::string_view piece = bytes.substr(at, block);
        ClientSends(piece);
        outcome.sent += piece.size();
        ReadArrived(connection);
      }
    } catch (const HTTPRequestError& error) {
      outcome.status = error.Status();
    } catch (const std::exception&) {
      outcome.failure = DescribeCurrentException().Text().StdString();
    }
    EXPECT_EQ(connection.IsDone(),
              outcome.status != 0 || !outcome.failure.empty() || connection.IsReady());
    return outcome;
  }
};

struct HeadCase {
  const char* name;
  std::string head;
  // The refusal's status; 0 for a complete head.
  int status;
  const char* method;
  const char* url;
  // Header names with the first value each must have.
  std::vector<std::pair<std::string, std::string>> headers;
  // Header names that must not be found.
  std::vector<std::string> absent;
};

const HeadCase kHeadCases[] = {
    {"PlainGet", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 0, "GET", "/a", {{"host", "h"}}, {}},
    {"EveryMethodServed",
     "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n",
     0,
     "CONNECT",
     "h:443",
     {{"Host", "h"}},
     {}},
    {"NoVersion", "GET /a\r\nHost: h\r\n\r\n", 400, "", "", {}, {}},
    {"NoBlankAtAll", "GET\r\nHost: h\r\n\r\n", 400, "", "", {}, {}},
    {"Head", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", 0, "HEAD", "/", {{"host", "h"}}, {}},
    {"Options", "OPTIONS / HTTP/1.1\r\nHost: h\r\n\r\n", 501, "", "", {}, {}},
    {"LowerCaseMethod", "get / HTTP/1.1\r\nHost: h\r\n\r\n", 501, "", "", {}, {}},
    {"EmptyMethod", " / HTTP/1.1\r\nHost: h\r\n\r\n", 400, "", "", {}, {}},
    {"EmptyTarget", "GET  HTTP/1.1\r\nHost: h\r\n\r\n", 400, "", "", {}, {}},
    {"NothingAfterSecondBlank", "GET /a \r\nHost: h\r\n\r\n", 400, "", "", {}, {}},
    {"NoHeaderLine", "GET /a HTTP/1.0\r\n\r\n", 0, "GET", "/a", {}, {"Host"}},
    {"NoHostInHTTP11", "GET /a HTTP/1.1\r\nX: 1\r\n\r\n", 400, "", "", {}, {}},
    {"BlankLineFirst", "\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", 0, "GET", "/a", {{"host", "h"}}, {}},
    {"BareLFFirst", "\nGET /a HTTP/1.1\nHost: h\n\n", 0, "GET", "/a", {{"host", "h"}}, {}},
    {"HeaderWithoutColon", "GET /a HTTP/1.1\r\nHost h\r\n\r\n", 400, "", "", {}, {}},
    {"HeaderWithoutName", "GET /a HTTP/1.1\r\n: v\r\n\r\n", 400, "", "", {}, {}},
    {"FoldedHeader",
     "GET /a HTTP/1.1\r\nX-A: 1\r\n\tb \r\nHost: h\r\n\r\n",
     0,
     "GET",
     "/a",
     {{"x-a", "1\tb"}, {"host", "h"}},
     {}},
    {"BareLineFeeds",
     "GET /a HTTP/1.1\nHost: h\nX-B:  2 \n\n",
     0,
     "GET",
     "/a",
     {{"host", "h"}, {"x-b", "2"}},
     {}},
    {"LoneCarriageReturns", "GET /a HTTP/1.1\rHost: h\r\rB", 400, "", "", {}, {}},
    {"BlankInName", "GET /a HTTP/1.1\r\nX Name: v\r\n\r\n", 400, "", "", {}, {}},
    {"BlankBeforeColon", "GET /a HTTP/1.1\r\nName : v\r\n\r\n", 400, "", "", {}, {}},
    {"ChunkedBody", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501, "", "", {}, {}},
    {"AnyTransferEncoding", "POST /p HTTP/1.1\r\ntransfer-encoding:\r\n\r\n", 501, "", "", {}, {}},
    {"DifferingLengths",
     "POST /p HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
     400,
     "",
     "",
     {},
     {}},
    {"LengthNotANumber", "POST /p HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", 400, "", "", {}, {}},
    {"NegativeLength", "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "", "", {}, {}},
    {"LengthOver64Bits",
     "POST /p HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
     400,
     "",
     "",
     {},
     {}},
    {"RepeatedEqualLengths",
     "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\ncontent-length: 005\r\n\r\n",
     0,
     "POST",
     "/p",
     {{"Content-Length", "5"}},
     {}},
};

// Whatever the blocks the head arrives in, it gives the same record or the same refusal.
TEST_F(ReadingHTTPConnectionTest, HeadsGiveOneResultWhateverTheBlocks) {
  for (const HeadCase& c : kHeadCases) {
    for (const std::size_t block : {1, 7, 1024}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      const std::unique_ptr<ReadingHTTPConnection> connection = Connect();
      const Outcome outcome = Feed(*connection, c.head, block);
      EXPECT_EQ(outcome.failure, "");
      EXPECT_EQ(outcome.status, c.status);
      if (c.status != 0) {
        continue;
      }
      EXPECT_EQ(outcome.sent, c.head.size());
      ASSERT_TRUE(connection->IsHeadComplete());
      const HTTPRequestParameters& request = *connection->Request();
      EXPECT_EQ(request.Method(), UText<UTF8>(c.method));
      EXPECT_EQ(request.URL(), UText<UTF8>(c.url));
      for (const auto& [name, value] : c.headers) {
        EXPECT_EQ(request.Headers().FindFirst(name), UText<UTF8>(value)) << name;
      }
      for (const std::string& name : c.absent) {
        EXPECT_TRUE(request.Headers().Find(name) == request.Headers().end()) << name;
      }
      EXPECT_EQ(request.Connection().PeerAddress(), IPAddress("127.0.0.2"));
      // Every byte read is the head's or the body's, however the blocks fell.
      EXPECT_EQ(request.HeadBytes() + request.Body().Length(), outcome.sent);
    }
  }
}

// A line may be as long as MaxRequestLineLength and no longer; a client that sends no line break
// is refused within one buffer after the limit, so the head's memory stays bounded.
TEST_F(ReadingHTTPConnectionTest, LinesAreBoundedByTheRequestLineLimit) {
  const std::string version = " HTTP/1.1";
  const std::string longest = "GET /" + std::string(262'144 - 5 - version.size(), 'a') + version;
  ASSERT_EQ(longest.size(), 262'144u);
  const std::string rest = "\r\nHost: h\r\n\r\n";

  std::unique_ptr<ReadingHTTPConnection> connection = Connect();
  Outcome outcome = Feed(*connection, longest + rest, 1024);
  EXPECT_EQ(outcome.status, 0);
  ASSERT_TRUE(connection->IsHeadComplete());
  EXPECT_EQ(connection->Request()->URL().Length(), 262'144u - 4 - version.size());

  connection = Connect();
  outcome = Feed(*connection, "GET /a" + longest.substr(5) + rest, 1024);
  EXPECT_EQ(outcome.status, 414);

  connection = Connect();
  outcome = Feed(*connection, "GET /" + std::string(300'000, 'x'), 1024);
  EXPECT_EQ(outcome.status, 414);
  EXPECT_LE(outcome.sent, 263'168u);
}

// Header fields are bounded by the process-wide header size limit, whether they come as many
// lines or as one line continued many times.
TEST_F(ReadingHTTPConnectionTest, HeadersAreBoundedByTheHeaderSizeLimit) {
  const ScopedOverride<std::uint32_t> limit(&SetHTTPHeaderSizeLimit, 819'200);
  std::string manyLines = "GET /a HTTP/1.1\r\n";
  for (int line = 0; line < 9000; ++line) {
    std::string text = "X-Field-" + std::to_string(line) + ": ";
    manyLines += text + std::string(98 - text.size(), 'v') + "\r\n";
  }
  std::string folded = "GET /a HTTP/1.1\r\nX-Folded: start\r\n";
  for (int line = 0; line < 9000; ++line) {
    folded += " " + std::string(97, 'w') + "\r\n";
  }
  for (const std::string* head : {&manyLines, &folded}) {
    const std::string whole = *head + "\r\n";
    const std::unique_ptr<ReadingHTTPConnection> connection = Connect();
    const Outcome outcome = Feed(*connection, whole, 1024);
    EXPECT_EQ(outcome.failure, "The maximun allowed size for HTTP headers has been reached.");
    EXPECT_LT(outcome.sent, whole.size() - 100);
    EXPECT_TRUE(connection->IsDone());
    EXPECT_FALSE(connection->IsHeadComplete());
  }
}

// Bytes after the head stay in the record's body range; the rest of that range, taken into a new
// reading connection, is parsed without a socket read.
TEST_F(ReadingHTTPConnectionTest, BytesAfterTheHeadAreKeptForTheBodyAndTheNextRequest) {
  const std::unique_ptr<ReadingHTTPConnection> first = Connect();
  const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n";
  const std::string next = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  const Outcome outcome = Feed(*first, post + "hello" + next, 1024);
  ASSERT_EQ(outcome.status, 0);
  ASSERT_TRUE(first->IsHeadComplete());
  const SharingPtr<HTTPRequestParameters> request = first->Request();
  ASSERT_EQ(request->Body().Length(), 33u);
  EXPECT_EQ(UText<UTF8>(request->Body()).StdString(), "hello" + next);
  EXPECT_EQ(request->HeadEnd(), request->Body().begin);
  EXPECT_EQ(request->HeadBytes(), post.size());
  EXPECT_EQ(request->Headers().ContentLength(), 5u);

  request->Body().begin += 5;
  const int socket = request->Connection().Socket();
  ReadingHTTPConnection second(request->TakeConnection(), configuration,
                               clock.MonotonicMicroseconds(), request->Body());
  EXPECT_EQ(request->Connection().Socket(), -1);
  EXPECT_EQ(second.Socket(), socket);
  ASSERT_TRUE(second.HasCarriedData());
  second.ConsumeCarriedData();
  EXPECT_FALSE(second.HasCarriedData());
  ASSERT_TRUE(second.IsHeadComplete());
  EXPECT_EQ(second.Request()->URL(), UText<UTF8>("/b"));
  EXPECT_EQ(second.Request()->HeadBytes(), next.size());
  EXPECT_EQ(second.Request()->Headers().FindFirst("host"), UText<UTF8>("h"));
  EXPECT_TRUE(second.Request()->Body().IsEmpty());
}

// The blank line of a head with bare line feeds ends at its LF, also when a CR follows in the same
// block: the CR is the body's first byte, as it is when the LF arrives alone.
TEST_F(ReadingHTTPConnectionTest, AHeadOfLineFeedsEndsAtItsLastLineFeed) {
  const std::unique_ptr<ReadingHTTPConnection> connection = Connect();
  const Outcome outcome =
      Feed(*connection, "POST /p HTTP/1.1\nHost: h\nContent-Length: 2\n\n\r\n", 1024);
  ASSERT_EQ(outcome.status, 0);
  ASSERT_TRUE(connection->IsHeadComplete());
  EXPECT_EQ(UText<UTF8>(connection->Request()->Body()).StdString(), "\r\n");
}

// Every carried byte is kept, however many: a long head and the requests pipelined behind it are
// parsed without a socket read, the rest kept as the body's bytes.
TEST_F(ReadingHTTPConnectionTest, EveryCarriedByteIsKept) {
  const std::string head =
      "GET /c HTTP/1.1\r\nHost: h\r\nX: " + std::string(3000, 'a') + "\r\n\r\n";
  const std::string next = "GET /d HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::unique_ptr<ReadingHTTPConnection> first = Connect();
  ReadingHTTPConnection connection(first->Request()->TakeConnection(), configuration,
                                   clock.MonotonicMicroseconds(), UText<UTF8>(head + next + next));
  connection.ConsumeCarriedData();
  ASSERT_TRUE(connection.IsHeadComplete());
  EXPECT_EQ(connection.Request()->Headers().FindFirst("X").Length(), 3000u);
  EXPECT_EQ(UText<UTF8>(connection.Request()->Body()).StdString(), next + next);
}

// A head that came whole is read whole by the calls of one pass: the record's buffer, then the lent
// room, whose bytes the record does not keep (the body's first bytes are copied into the record).
TEST_F(ReadingHTTPConnectionTest, AHeadThatCameWholeIsReadInTheCallsOfOnePass) {
  const std::unique_ptr<ReadingHTTPConnection> connection = Connect();
  const std::string head = "POST /p HTTP/1.1\r\nHost: h\r\nCookie: c=" + std::string(60'000, 'k') +
                           "\r\nContent-Length: 5\r\n\r\n";
  ClientSends(head + "hello");
  ASSERT_TRUE(WaitReadable(connection->Socket(), 10 * kSecond));
  std::vector<char> room(HTTPServer::kReadRoomBytes);
  int calls = 0;
  const MutableByteRange lent(room.data(), room.data() + room.size());
  while (calls < 10 && connection->ReadSocket(lent)) {
    ++calls;
  }
  EXPECT_LE(calls, 1);
  ASSERT_TRUE(connection->IsAwaitingAdmission());
  std::fill(room.begin(), room.end(), 'x');
  EXPECT_EQ(UText<UTF8>(connection->Request()->Body()).StdString(), "hello");
  EXPECT_EQ(connection->Request()->HeadBytes(), head.size());
}

// What the connection counts as held is what its unfinished head takes on the heap, whatever its
// shape: many short fields, one field of many values, one field continued over many lines.
TEST_F(ReadingHTTPConnectionTest, HeldBytesAreWhatTheUnfinishedHeadTakesOnTheHeap) {
  std::string shortFields = "GET /a HTTP/1.1\r\n";
  std::string oneName = shortFields;
  std::string continued = shortFields + "X-C: c\r\n";
  for (int line = 0; line < 3000; ++line) {
    shortFields += "X-F" + std::to_string(line) + ": v\r\n";
    oneName += "X-V: " + std::string(16 + line % 80, 'v') + "\r\n";
    continued += " " + std::string(20 + line % 80, 'w') + "\r\n";
  }
  for (const std::string* head : {&shortFields, &oneName, &continued}) {
    const HeapCount count;
    ReadingHTTPConnection connection(AcceptedSocket(), configuration, clock.MonotonicMicroseconds(),
                                     UText<UTF8>(*head));
    connection.ConsumeCarriedData();
    ASSERT_FALSE(connection.IsDone());
    // The carried copy of the head is the record's too; the record itself (a few KB) is not a
    // head's: it is the connection's place.
    const std::uint64_t taken = count.HeldGrowthBytes();
    EXPECT_GE(connection.HeldBytes() + 4096, taken);
    EXPECT_LE(connection.HeldBytes(), taken + taken / 4);
  }
}

// A body gives way to a newcomer only once its grace is over, and later while what it brought
// keeps it above its least rate.
TEST_F(ReadingHTTPConnectionTest, ABodyGivesWayOnlyAfterItsGraceAndAsItFallsBehind) {
  const std::unique_ptr<ReadingHTTPConnection> connection = Connect();
  const Outcome outcome = Feed(
      *connection, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n0123456789", 4096);
  ASSERT_EQ(outcome.status, 0);
  ASSERT_TRUE(connection->IsAwaitingAdmission());
  const std::int64_t admitted = clock.MonotonicMicroseconds();
  connection->AdmitBody(admitted);
  ASSERT_TRUE(connection->IsReadingBody());
  EXPECT_EQ(connection->GivesWayAt(), admitted + ReadingHTTPConnection::kStallGrace);
  ClientSends(std::string(10'000, 'b'));
  ReadArrived(*connection);
  ASSERT_EQ(connection->BodyBytesArrived(), 10'010u);
  EXPECT_EQ(connection->GivesWayAt(),
            admitted + static_cast<std::int64_t>(10'010 * kSecond / kBodyLeastBytesPerSecond));
}

// The lines that say a connection was closed for its time-out.
std::vector<std::string> ClosingLines(LogManagerRecording& log) {
  std::vector<std::string> lines = log.Messages();
  std::erase_if(lines, [](const std::string& line) {
    return line.find("Closing HTTP connection") == std::string::npos;
  });
  return lines;
}

// The read time-out counts from the accept, and bounds a head under way too: a client that sends a
// byte now and then is closed like an idle one (late, where the idle one is not), and only a head
// complete in time is served.
TEST_F(ReadingHTTPConnectionTest, AHeadNotCompleteWithinTheReadTimeOutIsClosed) {
  LogManagerRecording log{kDebugChannel};
  configuration.ReadTimeOut = 2 * kSecond;
  const std::int64_t start = clock.MonotonicMicroseconds();

  const std::unique_ptr<ReadingHTTPConnection> slow = Connect();
  for (int second = 0; second <= 2; ++second) {
    clock.AdvanceTo(start + second * kSecond);
    ClientSends("G");
    ReadArrived(*slow);
    slow->CheckReadTimeout(clock.MonotonicMicroseconds());
    ASSERT_FALSE(slow->IsDone());
  }
  const std::unique_ptr<ReadingHTTPConnection> idle = Connect();
  idle->CheckReadTimeout(clock.MonotonicMicroseconds());
  EXPECT_FALSE(idle->IsDone());
  clock.AdvanceTo(start + 2 * kSecond + 1);
  slow->CheckReadTimeout(clock.MonotonicMicroseconds());
  EXPECT_TRUE(slow->IsDone());
  EXPECT_TRUE(slow->IsHeadLate());
  EXPECT_FALSE(slow->IsHeadComplete());
  EXPECT_EQ(ClosingLines(log), std::vector<std::string>{"Closing HTTP connection on 127.0.0.2"});
  clock.AdvanceTo(start + 4 * kSecond + 1);
  idle->CheckReadTimeout(clock.MonotonicMicroseconds());
  EXPECT_TRUE(idle->IsDone());
  EXPECT_FALSE(idle->IsHeadLate());
  EXPECT_EQ(ClosingLines(log).size(), 2u);

  const std::unique_ptr<ReadingHTTPConnection> quick = Connect();
  clock.Advance(kSecond * 19 / 10);
  Feed(*quick, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 7);
  clock.Advance(kSecond);
  quick->CheckReadTimeout(clock.MonotonicMicroseconds());
  EXPECT_TRUE(quick->IsHeadComplete());
  EXPECT_EQ(ClosingLines(log).size(), 2u);
}

// A head under way must be complete kHeadTime after the pass that brought its first byte, a
// second more for each kLeastBytesPerSecond bytes that came of it, never later than kMostHeadTime
// after that pass nor than the read time-out; by then it is closed as late (the pump answers 408).
// A connection that sent nothing has only the read time-out, and is not late.
TEST_F(ReadingHTTPConnectionTest, AHeadUnderWayHasADeadlineOfItsOwn) {
  configuration.ReadTimeOut = 60 * kSecond;
  const struct {
    const char* name;
    std::size_t bytes;  // 0: none
    std::int64_t began;
    std::int64_t deadline;
  } cases[] = {
      {"TwoBytes", 2, 0, 20 * kSecond + 2 * kSecond / 1024},
      {"TenKibibytes", 10 * 1024, 0, 30 * kSecond},
      {"BegunLater", 1024, 30 * kSecond, 51 * kSecond},
      {"AtMostThirtySeconds", 50 * 1024, 0, 30 * kSecond},
      {"AtMostThirtySecondsFromItsFirstByte", 50 * 1024, 20 * kSecond, 50 * kSecond},
      {"BegunNearTheReadTimeOut", 2, 50 * kSecond, 60 * kSecond + 1},
      {"NothingSent", 0, 0, 60 * kSecond + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t start = clock.MonotonicMicroseconds();
    const std::unique_ptr<ReadingHTTPConnection> connection = Connect();
    if (c.bytes != 0) {
      clock.AdvanceTo(start + c.began);
      connection->NoteActive(clock.MonotonicMicroseconds());
      ClientSends(("GET /" + std::string(c.bytes, 'a')).substr(0, c.bytes));
      ReadArrived(*connection);
      ASSERT_TRUE(connection->IsReadingHead());
    }
    EXPECT_EQ(connection->Deadline(), start + c.deadline);
    connection->CheckReadTimeout(start + c.deadline - 1);
    EXPECT_FALSE(connection->IsDone());
    connection->CheckReadTimeout(start + c.deadline);
    EXPECT_TRUE(connection->IsDone());
    EXPECT_EQ(connection->IsHeadLate(), c.bytes != 0);
    clock.AdvanceTo(start + c.deadline);
  }
}

// A peer that closes in the middle of a head ends the reading, told by HasPeerClosed rather than
// by a raise.
TEST_F(ReadingHTTPConnectionTest, APeerClosingMidHeadEndsTheReading) {
  const std::unique_ptr<ReadingHTTPConnection> connection = Connect();
  ClientSends("GET /a HT");
  ReadArrived(*connection);
  EXPECT_FALSE(connection->HasPeerClosed());
  client.Reset();
  ASSERT_TRUE(WaitReadable(connection->Socket(), 10 * kSecond));
  EXPECT_NO_THROW(connection->ReadSocket());
  EXPECT_TRUE(connection->IsDone());
  EXPECT_TRUE(connection->HasPeerClosed());
  EXPECT_FALSE(connection->IsHeadComplete());
}

// Over TLS one record may hold more than a buffer: the reading goes on over the bytes the TLS
// layer decoded, as no socket readiness would announce them.
TEST_F(ReadingHTTPConnectionTest, ATLSHeadLargerThanABufferIsReadWhole) {
  const AutoSSL_CTX serverContext =
      CreateTLSContextFromCredentials(TestPKI::Instance().Server(), false);
  const std::unique_ptr<ReadingHTTPConnection> connection = Connect(serverContext.Get());
  const std::string head =
      "GET /t HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(3000, 'l') + "\r\n\r\n";
  std::thread tlsClient([&] {
    const AutoSSL_CTX context = ClientContext(TLS1_2_VERSION, TLS1_3_VERSION);
    const AutoSSL tls(SSL_new(context.Get()));
    SSL_set_fd(tls.Get(), client.Get());
    EXPECT_EQ(SSL_connect(tls.Get()), 1);
    EXPECT_EQ(SSL_write(tls.Get(), head.data(), static_cast<int>(head.size())),
              static_cast<int>(head.size()));
  });
  for (int read = 0; read < 100 && !connection->IsDone() && !connection->IsHeadComplete(); ++read) {
    if (!WaitReadable(connection->Socket(), 10 * kSecond)) {
      break;
    }
    connection->ReadSocket();
  }
  tlsClient.join();
  ASSERT_TRUE(connection->IsHeadComplete());
  EXPECT_EQ(connection->Request()->Headers().FindFirst("x-long").Length(), 3000u);
}

}  // namespace
