#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ReadingHTTPConnection.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Platform/tests/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedClock.h"

// What the tests of the server's request side share: a blocking loopback client that reads whole
// answers, and request records read from such clients as the pump would read them.

// One answer as the client read it.
struct ClientAnswer {
  std::string head;  // up to and without the blank line
  std::string body;
  int status = 0;
  // The head and the whole body of its "Content-Length" arrived.
  bool complete = false;

  // The value of the first header of the name (any case), empty when there is none.
  std::string Header(std::string_view name) const {
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      const std::size_t start = line + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string field = head.substr(start, end == std::string::npos ? end : end - start);
      const std::size_t colon = field.find(':');
      if (colon == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0) {
        const std::size_t value = field.find_first_not_of(' ', colon + 1);
        return value == std::string::npos ? std::string() : field.substr(value);
      }
      line = end;
    }
    return std::string();
  }
};

// A blocking client socket connected from a loopback address of its own (127.0.0.2 and up), with
// reads bounded to 10 s so that a server that never answers fails the test instead of hanging it.
class TestClient {
 public:
  TestClient() = default;
  TestClient(std::uint16_t port, const char* from = "127.0.0.2")
      : socket_(ConnectTo("127.0.0.1", port, from)) {
    const timeval bound{10, 0};
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }

  void Send(std::string_view bytes) {
    ASSERT_EQ(::send(socket_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads one answer framed by its "Content-Length" (none: an empty body).
  ClientAnswer ReadAnswer() {
    ClientAnswer answer;
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore()) {
        answer.head = pending_;
        return answer;
      }
    }
    answer.head = pending_.substr(0, headEnd);
    answer.status = std::atoi(answer.head.c_str() + answer.head.find(' ') + 1);
    const std::size_t length = std::strtoull(answer.Header("Content-Length").c_str(), nullptr, 10);
    pending_.erase(0, headEnd + 4);
    while (pending_.size() < length) {
      if (!ReadMore()) {
        answer.body = pending_;
        pending_.clear();
        return answer;
      }
    }
    answer.body = pending_.substr(0, length);
    pending_.erase(0, length);
    answer.complete = true;
    return answer;
  }
  // Everything until the server closes (or 10 s pass without a byte).
  std::string ReadToEnd() {
    while (ReadMore()) {
    }
    std::string all;
    all.swap(pending_);
    return all;
  }
  // The server closed its side: a read finds the end of the stream (after what was still unread).
  bool IsClosedByServer() {
    while (ReadMore()) {
    }
    return ended_;
  }
  // Nothing has arrived now (a look without waiting).
  bool HasNothingArrived() {
    char byte;
    return pending_.empty() && ::recv(socket_.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
           (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  void Close() { socket_.Reset(); }
  int Socket() const { return socket_.Get(); }

 private:
  // Appends what one read gives; false at the end of the stream, on an error or after 10 s.
  bool ReadMore() {
    char buffer[16384];
    const ssize_t count = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
    if (count > 0) {
      pending_.append(buffer, static_cast<std::size_t>(count));
      return true;
    }
    ended_ = count == 0 || errno == ECONNRESET;
    return false;
  }

  HandleHolder socket_;
  std::string pending_;
  bool ended_ = false;
};

// Request records read from loopback clients the way the pump reads them: a listening socket on
// 127.0.0.1, port 0, and a ReadingHTTPConnection per client.
class LoopbackRequests {
 public:
  explicit LoopbackRequests(HTTPServerConfiguration& configuration)
      : configuration_(PortZero(configuration)),
        listener_(IPAddress("127.0.0.1"), configuration_) {}

  // Connects the client, sends the bytes and answers the record once its head is complete.
  SharingPtr<HTTPRequestParameters> Request(TestClient& client, std::string_view bytes,
                                            const char* from = "127.0.0.2") {
    client = TestClient(listener_.PortForTest(), from);
    client.Send(bytes);
    EXPECT_TRUE(WaitReadable(listener_.Socket(), 10'000'000));
    ReadingHTTPConnection reading(listener_.Accept(nullptr), configuration_,
                                  Clock::System().MonotonicMicroseconds());
    for (int i = 0; i < 1000 && !reading.IsHeadComplete(); ++i) {
      Clock::System().WaitUntil(reading.Socket(), Clock::System().DeadlineAfter(10'000));
      reading.ReadSocket();
    }
    EXPECT_TRUE(reading.IsHeadComplete());
    return reading.Request();
  }

 private:
  static HTTPServerConfiguration& PortZero(HTTPServerConfiguration& configuration) {
    configuration.PortNumber = 0;
    return configuration;
  }

  HTTPServerConfiguration& configuration_;
  ListeningSocket listener_;
};

// The server's log lines while it lives, as "channel: message": those of its log statements (the
// LogManager's "debug", "critical" and "audit-ssl" channels, through a recording writer) and the
// boundary lines that go through FoundationLog (a request handler's failure).
class ServerLog {
 public:
  ServerLog() {
    LogManager::Instance().Start();
    LogManager::Instance().AddWriter(writer_);
  }
  ~ServerLog() {
    LogManager::Instance().Stop();
    LogManager::Instance().RemoveWriter(writer_);
  }
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  // Every line so far: the log statements' in order, then the boundary lines in order. The manager
  // is stopped to flush its lines and started again.
  std::vector<std::string> Lines() {
    LogManager::Instance().Stop();
    std::vector<std::string> lines;
    for (const std::string& line : writer_.Lines()) {
      const std::size_t channelEnd = line.find('|');
      lines.push_back(line.substr(0, channelEnd) + ": " +
                      line.substr(line.find('|', channelEnd + 1) + 1));
    }
    LogManager::Instance().Start();
    for (const std::string& line : foundation_.Lines()) {
      lines.push_back(line);
    }
    return lines;
  }
  // The lines that contain the text.
  std::vector<std::string> LinesWith(std::string_view text) {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }
  // Waits (10 s at most) until a boundary line contains the text.
  bool WaitForBoundaryLine(const std::string& text) const {
    return foundation_.WaitForLineContaining(text);
  }

 private:
  LogRecorder foundation_{kCriticalChannel, kDebugChannel};
  RecordingLogWriter writer_{kDebugChannel, kCriticalChannel, kAuditSSLChannel};
};

// A fake clock installed for the process whose waits on the test's own thread end at once, moving
// the clock to their deadline, while the waits of other threads (the log's) end only when the
// test's steps reach them: code that the test drives on its own thread (a request's interface,
// passes of the pump) sees time pass by exactly the waits it makes, and nothing else moves it.
class SteppingClock {
 public:
  SteppingClock() {
    clock_.OnWait([this](std::size_t waits) {
      if (std::this_thread::get_id() == owner_) {
        clock_.Advance(clock_.WaitLengths()[waits - 1]);
      }
    });
  }
  ~SteppingClock() { clock_.OnWait({}); }
  SteppingClock(const SteppingClock&) = delete;
  SteppingClock& operator=(const SteppingClock&) = delete;

  std::int64_t Now() { return clock_.MonotonicMicroseconds(); }
  FakeClock& Fake() { return clock_; }

 private:
  FakeClock clock_;
  const ScopedClock installed_{clock_};
  const std::thread::id owner_ = std::this_thread::get_id();
};
