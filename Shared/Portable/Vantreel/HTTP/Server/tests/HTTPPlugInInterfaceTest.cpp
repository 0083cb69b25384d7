#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Data/WriteHeaderField.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/LeastRateWindow.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPClientWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/WriteHandlerResponseHead.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/ScopedClock.h"

namespace {

using ::testing::MatchesRegex;

using ::testing::ElementsAre;

constexpr std::int64_t kMillisecond = kMicrosecondsPerMillisecond;

// One request read from a loopback client and the interface a handler would get for it.
struct HTTPPlugInInterfaceTest : ::testing::Test, LoopbackRequestFixture {
  SharingPtr<HTTPRequestParameters> request;

  std::unique_ptr<HTTPPlugInInterface> Interface(std::string_view bytes) {
    request = requests.Request(client, bytes);
    return std::make_unique<HTTPPlugInInterface>(request, stopped, configuration);
  }
  // Reads the body with the buffer size until the interface says it ended.
  static std::string ReadBody(HTTPPlugInInterface& interface, std::size_t bufferBytes) {
    std::string body;
    std::vector<char> buffer(bufferBytes);
    while (!interface.AtEnd()) {
      MutableByteRange range(buffer.data(), buffer.data() + buffer.size());
      interface.ReadSome(range);
      body.append(buffer.data(), range.position);
    }
    return body;
  }
  bool ConnectionIsOpen() const { return request->Connection().IsOpen(); }
  // The interface for a POST head that declares `declared` body bytes, over socket buffers small
  // enough that the client's sends wait for the server's reads.
  std::unique_ptr<HTTPPlugInInterface> PostWithSmallBuffers(std::size_t declared) {
    auto interface = Interface("POST /x HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                               std::to_string(declared) + "\r\n\r\n");
    const int small = 16 * 1024;
    ::setsockopt(request->Connection().Socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(client.Socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return interface;
  }
};

// Every answer gets the security header on the line after its status line and the server's date
// (IMF-fixdate, "GMT") unless it has its own, and a complete answer keeps the connection for the
// next request.
TEST_F(HTTPPlugInInterfaceTest, AnswersCarryTheSecurityHeaderAfterTheStatusLine) {
  auto interface = Interface("GET /x HTTP/1.1\r\nHost: relay\r\n\r\n");
  EXPECT_FALSE(interface->ResponseStarted());
  SendHTTPResponse(interface->ResponseReceiver(), MakeTextResponse("hi"));
  EXPECT_TRUE(interface->ResponseStarted());
  interface.reset();

  const ClientAnswer answer = client.ReadAnswer();
  ASSERT_TRUE(answer.complete);
  EXPECT_EQ(answer.head.substr(0, answer.head.find("\r\n", answer.head.find("\r\n") + 2)),
            "HTTP/1.1 200 OK\r\n"
            "Strict-Transport-Security: max-age=31536000; includeSubDomains");
  EXPECT_THAT(answer.Header("Date"), MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                  "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
  EXPECT_EQ(answer.body, "hi");
  EXPECT_TRUE(ConnectionIsOpen());
}

// The end of a request keeps its connection only when the answer was complete, the client and the
// settings allow it, and nothing of the request is left unread. Where the client or the settings
// close it (an HTTP/1.0 client among them, which would otherwise wait for the end of the stream
// until the time-out), the answer says "Connection: close", in the head the interface writes and in
// one the handler writes itself.
TEST_F(HTTPPlugInInterfaceTest, KeepsTheConnectionOnlyAfterACompleteAnswer) {
  using Answer = std::function<void(HTTPPlugInInterface&)>;
  const Answer counted = [](HTTPPlugInInterface& i) {
    SendHTTPResponse(i.ResponseReceiver(), MakeTextResponse("hi"));
  };
  const Answer chunkedEnded = [](HTTPPlugInInterface& i) {
    i.ResponseReceiver().Status(200, "OK");
    i.ResponseReceiver().Body().WriteBytes("part");
    i.ResponseReceiver().End();
  };
  const Answer chunkedNotEnded = [](HTTPPlugInInterface& i) {
    i.ResponseReceiver().Status(200, "OK");
    i.ResponseReceiver().Body().WriteBytes("part");
  };
  const Answer countedShort = [](HTTPPlugInInterface& i) {
    i.ResponseReceiver().Status(200, "OK");
    WriteHeaderField(i.ResponseReceiver(), "Content-Length", "10");
    i.ResponseReceiver().Body().WriteBytes("part");
    i.ResponseReceiver().End();
  };
  const Answer raw = [](HTTPPlugInInterface& i) {
    i.WriteBytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  };
  const Answer rawHead = [](HTTPPlugInInterface& i) {
    HTTPClientWriter writer(i);
    WriteTextPlainResponse(writer, "hi", 200);
  };
  const Answer none = [](HTTPPlugInInterface&) {};
  const struct {
    const char* name;
    const char* head;
    bool keepAlive;
    const Answer& answer;
    bool kept;
    bool saysClose;
  } cases[] = {
      {"counted", "GET / HTTP/1.1\r\nHost: relay\r\n\r\n", true, counted, true, false},
      {"chunked and ended", "GET / HTTP/1.1\r\nHost: relay\r\n\r\n", true, chunkedEnded, true,
       false},
      {"chunked, not ended", "GET / HTTP/1.1\r\nHost: relay\r\n\r\n", true, chunkedNotEnded, false,
       false},
      {"shorter than announced", "GET / HTTP/1.1\r\nHost: relay\r\n\r\n", true, countedShort,
       false, false},
      {"written raw", "GET / HTTP/1.1\r\nHost: relay\r\n\r\n", true, raw, false, false},
      {"no answer", "GET / HTTP/1.1\r\nHost: relay\r\n\r\n", true, none, false, false},
      {"Connection: cLoSe", "GET / HTTP/1.1\r\nHost: relay\r\nConnection: cLoSe\r\n\r\n", true,
       counted, false, true},
      {"UseKeepAlive 0", "GET / HTTP/1.1\r\nHost: relay\r\n\r\n", false, counted, false, true},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: relay\r\n\r\n", true, counted, false, true},
      {"HTTP/1.0 asking to keep", "GET / HTTP/1.0\r\nHost: relay\r\nConnection: keep-alive\r\n\r\n",
       true, chunkedEnded, false, true},
      {"HTTP/1.0, head written by the handler", "GET / HTTP/1.0\r\nHost: relay\r\n\r\n", true,
       rawHead, false, true},
      {"HTTP/1.1, head written by the handler", "GET / HTTP/1.1\r\nHost: relay\r\n\r\n", true,
       rawHead, false, false},
      {"body read at the end", "POST / HTTP/1.1\r\nHost: relay\r\nContent-Length: 3\r\n\r\nabc",
       true, counted, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configuration.UseKeepAlive = c.keepAlive;
    auto interface = Interface(c.head);
    c.answer(*interface);
    interface.reset();
    EXPECT_EQ(ConnectionIsOpen(), c.kept);
    if (c.kept) {
      const ClientAnswer answer = client.ReadAnswer();
      EXPECT_TRUE(answer.complete);
      EXPECT_EQ(answer.Header("Connection"), "");
      EXPECT_TRUE(client.HasNothingArrived());
    } else {
      const std::string all = client.ReadToEnd();
      const std::string head = all.substr(0, all.find("\r\n\r\n") + 2);
      EXPECT_EQ(head.find("\r\nConnection: close\r\n") != std::string::npos, c.saysClose) << head;
      EXPECT_TRUE(client.IsClosedByServer());
    }
  }
}

// An HTTP/1.0 client knows no chunks: a body written without a length reaches it as it is, and the
// close of the connection ends it.
TEST_F(HTTPPlugInInterfaceTest, AnHTTP10ClientGetsABodyWithoutALengthUnchunked) {
  auto interface = Interface("GET / HTTP/1.0\r\nHost: relay\r\n\r\n");
  interface->ResponseReceiver().Status(200, "OK");
  interface->ResponseReceiver().Body().WriteBytes("part");
  interface->ResponseReceiver().End();
  interface.reset();

  const std::string all = client.ReadToEnd();
  ASSERT_NE(all.find("\r\n\r\n"), std::string::npos) << all;
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "part");
  EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos) << all;
  EXPECT_TRUE(client.IsClosedByServer());
}

// The body never runs past its declared length: a request pipelined behind it in the same segment
// stays in the record for the next request, whatever the handler's buffer size.
TEST_F(HTTPPlugInInterfaceTest, ReadsExactlyTheDeclaredBodyAndLeavesThePipelinedRequest) {
  for (const std::size_t buffer : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    SCOPED_TRACE(buffer);
    auto interface = Interface(
        "POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: 5\r\n\r\nhelloGET /next "
        "HTTP/1.1\r\nHost: relay\r\n\r\n");
    EXPECT_EQ(ReadBody(*interface, buffer), "hello");
    EXPECT_EQ(std::string(request->Body().begin, request->Body().end),
              "GET /next HTTP/1.1\r\nHost: relay\r\n\r\n");
  }
}

// What did not come with the head is read from the socket, again only up to the declared length.
TEST_F(HTTPPlugInInterfaceTest, ReadsTheRestOfTheBodyFromTheSocket) {
  auto interface =
      Interface("POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: 10\r\n\r\nabcd");
  client.Send("efghijGET /next HTTP/1.1\r\nHost: relay\r\n\r\n");
  EXPECT_EQ(ReadBody(*interface, 4096), "abcdefghij");
  char next[64];
  const ssize_t count = ::recv(request->Connection().Socket(), next, sizeof next, MSG_DONTWAIT);
  ASSERT_GT(count, 0);
  EXPECT_EQ(std::string(next, static_cast<std::size_t>(count)),
            "GET /next HTTP/1.1\r\nHost: relay\r\n\r\n");
}

// Without "Content-Length" the body is empty: at its end at once, and a read gives nothing.
TEST_F(HTTPPlugInInterfaceTest, ARequestWithoutContentLengthHasAnEmptyBody) {
  auto interface =
      Interface("POST /x HTTP/1.1\r\nHost: relay\r\n\r\nGET /next HTTP/1.1\r\nHost: relay\r\n\r\n");
  EXPECT_TRUE(interface->AtEnd());
  char buffer[16];
  MutableByteRange range(buffer, buffer + sizeof buffer);
  interface->ReadSome(range);
  EXPECT_EQ(range.position, buffer);
}

// A client that stops sending its body, or stops reading the answer, ends the handler once the
// time-out passed without progress, and not before.
TEST_F(HTTPPlugInInterfaceTest, AStalledClientTimesOutAfterTheTimeOutWithoutProgress) {
  SteppingClock clock;
  {
    auto interface = Interface("POST /x HTTP/1.1\r\nHost: relay\r\nContent-Length: 10\r\n\r\nabc");
    interface->SetTimeout(200 * kMillisecond);
    const std::int64_t start = clock.Now();
    char buffer[16];
    MutableByteRange range(buffer, buffer + sizeof buffer);
    EXPECT_THROW(
        {
          for (;;) {
            interface->ReadSome(range);
          }
        },
        HTTPPlugInTimeoutException);
    EXPECT_EQ(std::string(buffer, range.position), "abc");
    EXPECT_GT(clock.Now() - start, 200 * kMillisecond);
    EXPECT_LE(clock.Now() - start, 200 * kMillisecond + HTTPPlugInInterface::kUnsignalledWait);
  }
  {
    auto interface = Interface("GET /x HTTP/1.1\r\nHost: relay\r\n\r\n");
    interface->SetTimeout(200 * kMillisecond);
    const std::string block(64 * 1024, 'x');
    EXPECT_THROW(
        {
          for (;;) {
            interface->WriteBytes(block);
          }
        },
        HTTPPlugInTimeoutException);
  }
}

// A body from the socket keeps up its least rate, two kilobytes a second, over each window of
// waiting for it, or the read raises the time-out at the end of the first window that falls short
// (said once per network when the request has the server's log), whether the client
// trickles bytes or sends nothing, long before the no-progress time-out; what a fast start sent
// counts for its own window only; a client at the rate sends its whole body, and the time a
// handler spends on its own between reads never counts against the client.
TEST_F(HTTPPlugInInterfaceTest, ABodyBelowItsLeastRateEndsAfterOneWindow) {
  struct RateCase {
    const char* name;
    std::size_t bytesPerWait;
    // How far each wait moves the clock; 0: to the wait's deadline.
    std::int64_t waitMicroseconds;
    // The windows that pass before the time-out (0: the body completes); the first wait brings
    // `firstBytes` instead when that is not 0.
    int windows;
    std::size_t firstBytes = 0;
  };
  const RateCase kCases[] = {
      {"AByteEveryTwoSeconds", 1, 2'000'000, 1},
      {"NothingAtAll", 0, 0, 1},
      {"JustBelowTheRate", kBodyLeastBytesPerSecond - 24, 1'000'000, 1},
      {"AtTheRate", kBodyLeastBytesPerSecond, 1'000'000, 0},
      {"AFastStartThenATrickle", 1, 2'000'000, 2, kBodyLeastBytesPerSecond * 10},
  };
  constexpr std::size_t kDeclared = 32 * 1024;
  const std::string head = "POST /x HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                           std::to_string(kDeclared) + "\r\n\r\n";
  for (const RateCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const ScopedClock installed(clock);
    auto interface = Interface(head);
    const int server = request->Connection().Socket();
    // Each byte leaves at once, not held back for the last one's acknowledgement.
    const int noDelay = 1;
    ::setsockopt(client.Socket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    // Each wait of the handler brings the case's bytes and takes the case's time.
    const std::size_t before = clock.WaitLengths().size();
    clock.OnWait([&](std::size_t waits) {
      if (c.bytesPerWait != 0) {
        const bool first = waits == before + 1 && c.firstBytes != 0;
        const std::string bytes(first ? c.firstBytes : c.bytesPerWait, 'b');
        ::send(client.Socket(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // All of them are there before the handler reads (10 s at most).
        int queued = 0;
        for (int i = 0; i < 1000 && queued < static_cast<int>(bytes.size()); ++i) {
          pollfd arrived{server, POLLIN, 0};
          ::poll(&arrived, 1, 10);
          ::ioctl(server, FIONREAD, &queued);
        }
      }
      clock.Advance(c.waitMicroseconds != 0 ? c.waitMicroseconds : clock.WaitLengths()[waits - 1]);
    });
    const std::int64_t start = clock.MonotonicMicroseconds();
    std::string body;
    bool timedOut = false;
    try {
      body = ReadBody(*interface, 64 * 1024);
    } catch (const HTTPPlugInTimeoutException&) {
      timedOut = true;
    }
    EXPECT_EQ(timedOut, c.windows != 0);
    if (c.windows == 0) {
      EXPECT_EQ(body.size(), kDeclared);
    } else {
      EXPECT_EQ(clock.MonotonicMicroseconds() - start, c.windows * kServerLeastRateWindow);
    }
    // The end of the request, which drains the rest, still sees the client's pace.
    interface.reset();
    clock.OnWait({});
  }

  // A slow handler: the body is all there, and half a minute passes between reads of 100 bytes.
  FakeClock clock;
  const ScopedClock installed(clock);
  auto interface = Interface(head);
  const std::string sent(kDeclared, 'b');
  client.Send(sent);
  std::string body;
  while (!interface->AtEnd()) {
    char buffer[100];
    MutableByteRange range(buffer, buffer + sizeof buffer);
    interface->ReadSome(range);
    body.append(buffer, range.position);
    clock.Advance(30'000'000);
  }
  EXPECT_EQ(body, sent);
}

// An answer must be taken as a body must come: a client that takes nothing, or a trickle, while the
// handler waits for room to write ends the handler at the end of the first window that brings too
// little, long before the no-progress time-out; one that takes two kilobytes a second gets the
// whole answer.
TEST_F(HTTPPlugInInterfaceTest, AnAnswerTakenSlowerThanAKilobyteASecondEndsAtTheFirstShortWindow) {
  struct TakeCase {
    const char* name;
    // What the client reads in each wait of the handler (0: nothing; SIZE_MAX: all there is), and
    // how far the wait moves the clock (0: to its deadline).
    std::size_t bytesPerWait;
    std::int64_t waitMicroseconds;
    bool completes;
  };
  const TakeCase kCases[] = {
      {"NothingAtAll", 0, 0, false},
      {"ATrickle", 100, 2'000'000, false},
      {"TwoKilobytesASecond", SIZE_MAX, 500'000, true},
  };
  const std::string block(256 * 1024, 'x');
  for (const TakeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const ScopedClock installed(clock);
    auto interface = Interface("GET /x HTTP/1.1\r\nHost: relay\r\n\r\n");
    const int small = 4096;
    ::setsockopt(request->Connection().Socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(client.Socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::size_t taken = 0;
    clock.OnWait([&](std::size_t waits) {
      char buffer[16384];
      for (std::size_t left = c.bytesPerWait; left != 0;) {
        const ssize_t got =
            ::recv(client.Socket(), buffer, std::min(sizeof buffer, left), MSG_DONTWAIT);
        if (got <= 0) {
          break;
        }
        taken += static_cast<std::size_t>(got);
        left = c.bytesPerWait == SIZE_MAX ? left : left - static_cast<std::size_t>(got);
      }
      clock.Advance(c.waitMicroseconds != 0 ? c.waitMicroseconds : clock.WaitLengths()[waits - 1]);
    });
    const std::int64_t start = clock.MonotonicMicroseconds();
    bool timedOut = false;
    try {
      interface->ResponseReceiver().Status(200, "OK");
      WriteHeaderField(interface->ResponseReceiver(), "Content-Length",
                       std::to_string(block.size()));
      interface->ResponseReceiver().Body().WriteBytes(block);
      interface->ResponseReceiver().End();
    } catch (const HTTPPlugInTimeoutException&) {
      timedOut = true;
    }
    EXPECT_EQ(timedOut, !c.completes);
    if (!c.completes) {
      // What the sockets' own buffers took at once may already fill the first window; the window
      // after it brings too little.
      const std::int64_t waited = clock.MonotonicMicroseconds() - start;
      EXPECT_GE(waited, kServerLeastRateWindow);
      EXPECT_LE(waited, 2 * kServerLeastRateWindow);
    }
    if (c.completes) {
      EXPECT_GT(taken, block.size() / 2);
    }
    clock.OnWait({});
    interface.reset();
  }
}

// Once the server stops, every read, write and accessor that checks raises the abort, and the
// request's end closes the connection.
TEST_F(HTTPPlugInInterfaceTest, AStoppingServerAbortsReadsWritesAndAccessors) {
  auto interface = Interface("POST /x HTTP/1.1\r\nHost: relay\r\nContent-Length: 10\r\n\r\nabc");
  stopped = true;
  char buffer[16];
  MutableByteRange range(buffer, buffer + sizeof buffer);
  EXPECT_THROW(interface->ReadSome(range), HTTPPlugInAbortException);
  EXPECT_THROW(interface->AtEnd(), HTTPPlugInAbortException);
  EXPECT_THROW(interface->WriteBytes("x"), HTTPPlugInAbortException);
  EXPECT_THROW(interface->ClientAddress(), HTTPPlugInAbortException);
  interface.reset();
  EXPECT_FALSE(ConnectionIsOpen());
}

// A handler that ignores a large body does not make the request's end read all of it: it reads a
// bounded part, answers and closes instead of keeping the connection.
TEST_F(HTTPPlugInInterfaceTest, AnIgnoredLargeBodyIsDrainedOnlySoFarThenClosed) {
  constexpr std::size_t kDeclared = 10 * 1024 * 1024;
  auto interface = PostWithSmallBuffers(kDeclared);
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const std::string block(4096, 'b');
    while (sent < kDeclared) {
      const ssize_t count = ::send(client.Socket(), block.data(), block.size(), MSG_NOSIGNAL);
      if (count <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(count);
    }
  });
  SendHTTPResponse(interface->ResponseReceiver(), MakeTextResponse("ignored"));
  interface.reset();
  EXPECT_FALSE(ConnectionIsOpen());
  EXPECT_EQ(client.ReadAnswer().body, "ignored");
  ::shutdown(client.Socket(), SHUT_WR);
  sender.join();
  // What went out is what the drain read plus what the two small socket buffers and the window
  // the connection had already offered hold (a few hundred KiB on a loopback), far from the body.
  EXPECT_GE(sent.load(), HTTPPlugInInterface::kMostDrainedBodyBytes);
  EXPECT_LT(sent.load(), HTTPPlugInInterface::kMostDrainedBodyBytes + 1024 * 1024);
}

// A body refused from its head, within the drain's bound, is read to its end: a client that sends
// all of it before it reads its answer gets the answer, not a reset, and keeps its connection.
TEST_F(HTTPPlugInInterfaceTest, ARefusedBodyWithinTheBoundIsReadSoItsClientGetsTheAnswer) {
  constexpr std::size_t kDeclared = 512 * 1024;
  auto interface = PostWithSmallBuffers(kDeclared);
  std::atomic<bool> sentAll{false};
  std::thread sender([&] {
    const std::string body(kDeclared, 'b');
    std::size_t sent = 0;
    while (sent < body.size()) {
      const ssize_t count =
          ::send(client.Socket(), body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(count);
    }
    sentAll = true;
  });
  SendHTTPResponse(interface->ResponseReceiver(), MakeTextStatusResponse(503, "refused"));
  interface.reset();
  sender.join();
  EXPECT_TRUE(sentAll);
  EXPECT_EQ(client.ReadAnswer().body, "refused");
  EXPECT_TRUE(ConnectionIsOpen());
}

// The drain after an answer has one deadline in all: a client that never sends the rest of its
// body (or trickles it) is closed kDrainTime after the drain began, long before the no-progress
// time-out would end it.
TEST_F(HTTPPlugInInterfaceTest, TheDrainEndsAtItsDeadline) {
  SteppingClock clock;
  auto interface = Interface("POST /x HTTP/1.1\r\nHost: relay\r\nContent-Length: 100\r\n\r\nab");
  SendHTTPResponse(interface->ResponseReceiver(), MakeTextResponse("ignored"));
  const std::int64_t start = clock.Now();
  interface.reset();
  EXPECT_FALSE(ConnectionIsOpen());
  EXPECT_GE(clock.Now() - start, HTTPPlugInInterface::kDrainTime);
  EXPECT_LT(clock.Now() - start, HTTPPlugInInterface::kDefaultTimeout);
}

// Errors a handler reports name the client and the URL with its secrets masked.
TEST_F(HTTPPlugInInterfaceTest, LogRequestErrorNamesTheClientAndTheMaskedURL) {
  ServerLog log;
  auto interface = Interface("GET /x?pwd=1 HTTP/1.1\r\nHost: relay\r\n\r\n");
  interface->LogRequestError("C", "E");
  EXPECT_THAT(log.LinesWith("(127.0.0.2)"), ElementsAre("debug: (127.0.0.2)C(/x?pwd=XXXXX)E"));
}

}  // namespace
