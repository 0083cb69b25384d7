#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/Holds/ThisMachine.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ReadingHTTPConnection.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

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
      : TestClient(ConnectTo("127.0.0.1", port, from)) {}
  // A client on a socket connected elsewhere (ConnectAsAccount).
  explicit TestClient(HandleHolder connected) : socket_(std::move(connected)) {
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
    if (!ReadHead(answer)) {
      return answer;
    }
    const std::size_t length = std::strtoull(answer.Header("Content-Length").c_str(), nullptr, 10);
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
  // Reads the answer to a HEAD: its head, complete without the body that it announces.
  ClientAnswer ReadHeadAnswer() {
    ClientAnswer answer;
    answer.complete = ReadHead(answer);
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
  // Reads up to the blank line into the answer's head and status, the bytes behind it left for
  // the body; false (the head all that came) when the connection ends first.
  bool ReadHead(ClientAnswer& answer) {
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore()) {
        answer.head = pending_;
        return false;
      }
    }
    answer.head = pending_.substr(0, headEnd);
    answer.status = std::atoi(answer.head.c_str() + answer.head.find(' ') + 1);
    pending_.erase(0, headEnd + 4);
    return true;
  }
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

// A reader of one answer at a pace in the time of a fake clock, as a client on a slow link takes
// it: each step reads `bytesPerStep` bytes as they come (fewer only when the stream ends), then
// the step's action moves the clock on and lets the server see it. So a server judged by what its
// client took sees a steady reader however fast the machine is, and a long answer at a slow pace
// costs real time only for its bytes. The head is parsed from the first bytes; the body is counted,
// not kept. `readSome` gives the bytes of the connection (a plain socket's recv or a TLS read):
// above 0 a count, 0 the end of the stream, below 0 a failure (the socket's 10 s time-out
// included). Threads: the test's.
class PacedReader {
 public:
  using ReadSome = std::function<long(char* buffer, std::size_t room)>;

  explicit PacedReader(ReadSome readSome) : readSome_(std::move(readSome)) {}
  // A plain client's socket. Its kernel acknowledges what each read frees at once (TCP_QUICKACK):
  // a delayed acknowledgement waits some milliseconds of real time, which are many seconds of a
  // clock that the steps move on faster than that.
  explicit PacedReader(const TestClient& client)
      : PacedReader([socket = client.Socket()](char* buffer, std::size_t room) {
          const ssize_t count = ::recv(socket, buffer, room, 0);
          const int quick = 1;
          ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
          return static_cast<long>(count);
        }) {}

  // Takes steps until the stream ended or failed, `most` steps were taken or `stop` (looked at
  // after each step) says so; answers whether the stream ended.
  bool Run(std::uint64_t bytesPerStep, const std::function<void()>& step, std::uint64_t most,
           const std::function<bool()>& stop = {}) {
    for (std::uint64_t taken = 0; taken < most && !ended_ && !failed_; ++taken) {
      Take(bytesPerStep);
      ++steps_;
      step();
      if (stop && stop()) {
        break;
      }
    }
    return ended_;
  }
  // Reads everything the connection still brings, at once, to its end (or a failure).
  void ReadRest() {
    while (!ended_ && !failed_) {
      Take(1 << 20);
    }
  }

  std::uint64_t BodyBytes() const { return bodyBytes_; }
  // The head up to the blank line (all that came while it is incomplete).
  std::string Head() const { return head_.substr(0, head_.find("\r\n\r\n")); }
  // The answer's "Content-Length"; 0 until its head came.
  std::uint64_t ContentLength() const { return contentLength_; }
  // The whole body came.
  bool IsComplete() const { return headDone_ && bodyBytes_ == contentLength_; }
  bool Ended() const { return ended_; }
  std::uint64_t Steps() const { return steps_; }

 private:
  void Take(std::uint64_t count) {
    char buffer[65536];
    for (std::uint64_t got = 0; got < count && !ended_ && !failed_;) {
      const long read = readSome_(buffer, std::min<std::uint64_t>(sizeof buffer, count - got));
      if (read <= 0) {
        ended_ = read == 0;
        failed_ = read < 0;
        return;
      }
      got += static_cast<std::uint64_t>(read);
      Count(buffer, static_cast<std::size_t>(read));
    }
  }
  void Count(const char* bytes, std::size_t count) {
    if (headDone_) {
      bodyBytes_ += count;
      return;
    }
    head_.append(bytes, count);
    const std::size_t end = head_.find("\r\n\r\n");
    if (end == std::string::npos) {
      return;
    }
    headDone_ = true;
    bodyBytes_ = head_.size() - (end + 4);
    head_.resize(end);
    ClientAnswer answer;
    answer.head = head_;
    contentLength_ = std::strtoull(answer.Header("Content-Length").c_str(), nullptr, 10);
  }

  ReadSome readSome_;
  std::string head_;
  bool headDone_ = false;
  std::uint64_t contentLength_ = 0;
  std::uint64_t bodyBytes_ = 0;
  std::uint64_t steps_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// A client whose receive buffer is set to `bytes` before it connects: its kernel never grows it,
// as it grows the buffer of a client that reads fast (and a reader on a test's clock reads fast in
// real time, however slowly in the clock's).
inline TestClient ClientWithReceiveBuffer(std::uint16_t port, int bytes,
                                          const char* from = "127.0.0.2") {
  HandleHolder client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  const sockaddr_in source = IPv4SocketAddress(from, 0);
  const sockaddr_in target = IPv4SocketAddress("127.0.0.1", port);
  if (!LeaveSourcePortToConnect(client.Get()) ||
      ::bind(client.Get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(client.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    throw std::runtime_error("cannot connect the client");
  }
  return TestClient(std::move(client));
}

// A client whose receive buffer of a few kilobytes is set before it connects, so that what it does
// not read stays on the server's side: a slow reader of a large answer.
inline TestClient SlowReadingClient(std::uint16_t port, const char* from = "127.0.0.2") {
  return ClientWithReceiveBuffer(port, 4096, from);
}

// Request records read from loopback clients the way the pump reads them: a listening socket on
// 127.0.0.1, port 0, and a ReadingHTTPConnection per client, keyed at its accept as the server
// keys it (the relay's own machine by `machineAddresses`, ThisMachine.h; null: loopback alone).
class LoopbackRequests {
 public:
  explicit LoopbackRequests(HTTPServerConfiguration& configuration,
                            ThisMachine::AddressList machineAddresses = nullptr)
      : configuration_(PortZero(configuration)),
        listener_(IPAddress("127.0.0.1"), configuration_),
        thisMachine_(machineAddresses) {}

  // Connects the client, sends the bytes and answers the record once its head is complete.
  SharingPtr<HTTPRequestParameters> Request(TestClient& client, std::string_view bytes,
                                            const char* from = "127.0.0.2") {
    client = TestClient(listener_.PortForTest(), from);
    client.Send(bytes);
    EXPECT_TRUE(WaitReadable(listener_.Socket(), 10'000'000));
    AcceptedSocket accepted = listener_.Accept(nullptr);
    accepted.SetAddressKey(thisMachine_.KeyOf(accepted.PeerAddress()));
    ReadingHTTPConnection reading(std::move(accepted), configuration_,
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
  ThisMachine thisMachine_;
};

// What a test that runs requests from loopback clients through a handler on its own thread holds:
// a scratch state root, the socket system, SIGPIPE ignored, the server's settings, request records
// read as the pump reads them, the stop flag handed to handlers and the client of the last request.
// A base of such fixtures, beside ::testing::Test.
// `machineAddresses` as LoopbackRequests takes them.
struct LoopbackRequestFixture {
  explicit LoopbackRequestFixture(ThisMachine::AddressList machineAddresses = nullptr)
      : requests(configuration, machineAddresses) {}

  ScratchDirectory scratch;
  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  HTTPServerConfiguration configuration{"VYDRelay"};
  LoopbackRequests requests;
  std::atomic<bool> stopped{false};
  TestClient client;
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

  // Every line so far: the log statements' in order, then the boundary lines in order. The pending
  // lines are flushed while the manager runs on, so a line logged meanwhile is never lost.
  std::vector<std::string> Lines() {
    LogManager::Instance().Flush();
    std::vector<std::string> lines;
    for (const std::string& line : writer_.Lines()) {
      const std::size_t channelEnd = line.find('|');
      lines.push_back(line.substr(0, channelEnd) + ": " +
                      line.substr(line.find('|', channelEnd + 1) + 1));
    }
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
  // Waits (a minute at most) until a line of any channel contains the text.
  bool WaitForLine(std::string_view text) { return WaitForLines(text, 1); }
  // Waits (a minute at most) until `count` lines of any channel contain the text.
  bool WaitForLines(std::string_view text, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (LinesWith(text).size() < count) {
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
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

// An HTTP server whose hooks the test switches, and which notes on every pass (on the pump thread)
// what it holds, so that a test can wait for passes and read the counts without racing the pump.
class TestHTTPServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;

  // Authorize refuses every request.
  std::atomic<bool> refuse{false};
  // FilterRequest takes every request (and keeps it until the server goes), counting them.
  std::atomic<bool> take{false};
  std::atomic<std::uint32_t> taken{0};
  // Runs on the pump thread at the start of every dispatch, with the count of dispatches so far
  // (this one included); set before the pump runs.
  std::function<void(std::uint32_t)> onRequest;

  // What the server held at the start of the last pass.
  struct Counts {
    std::uint64_t passes = 0;
    std::uint32_t reading = 0;
    std::uint32_t inUse = 0;
    std::uint32_t waiting = 0;
    std::size_t threads = 0;
    std::uint32_t senders = 0;
    std::uint64_t headMemory = 0;
    std::uint64_t heapReturns = 0;
  };
  Counts Snapshot() {
    const std::lock_guard<std::mutex> hold(lock_);
    return counts_;
  }
  // The longest wait for the pump: generous, as every wait returns once its condition holds, and a
  // loaded machine may take seconds to accept thousands of connections.
  static constexpr std::chrono::seconds kLongestWait{60};

  // Waits (a minute at most) until `count` more passes began; the pump, which sleeps while idle, is
  // woken every 10 ms meanwhile.
  bool WaitForPasses(std::uint64_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    const std::uint64_t until = counts_.passes + count;
    return WakingWait(hold, [&] { return counts_.passes >= until; });
  }
  // Waits (a minute at most) until a pass begins with the counts the predicate wants.
  template <class Predicate>
  bool WaitUntil(Predicate wanted) {
    std::unique_lock<std::mutex> hold(lock_);
    return WakingWait(hold, [&] { return wanted(counts_); });
  }
  // Holds the pump at the start of its next pass, after its wait, until Release or RunPasses: the
  // test changes the world while the pump stands still (what the clients send then is read by a
  // later pass, all of it at once). WaitUntilHeld waits (a minute at most) until the pump stands
  // so.
  void HoldNextPass() {
    const std::lock_guard<std::mutex> hold(lock_);
    holding_ = true;
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> hold(lock_);
    const bool held = WakingWait(hold, [&] { return held_ && holds_ != seenHolds_; });
    seenHolds_ = holds_;
    return held;
  }
  // Lets the held pump go on with the pass it stands at and `count` - 1 more, then holds it at the
  // start of the next.
  void RunPasses(std::uint32_t count) {
    const std::lock_guard<std::mutex> hold(lock_);
    runFor_ = count;
    passed_.notify_all();
  }
  void Release() {
    const std::lock_guard<std::mutex> hold(lock_);
    holding_ = false;
    passed_.notify_all();
  }
  // Waits (a minute at most) until some pass since the server started (of the last kHistory) began
  // with the counts the predicate wants, and answers them.
  template <class Predicate>
  std::optional<Counts> WaitForPassWith(Predicate wanted) {
    std::unique_lock<std::mutex> hold(lock_);
    std::optional<Counts> found;
    WakingWait(hold, [&] {
      for (const Counts& counts : history_) {
        if (wanted(counts)) {
          found = counts;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 protected:
  // Waits for the condition, waking the pump every 10 ms, a minute at most.
  template <class Condition>
  bool WakingWait(std::unique_lock<std::mutex>& hold, Condition condition) {
    const auto until = std::chrono::steady_clock::now() + kLongestWait;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      WakeForTest();
      passed_.wait_for(hold, std::chrono::milliseconds(10), condition);
    }
    return true;
  }

  void OnPump() override {
    std::unique_lock<std::mutex> hold(lock_);
    ++counts_.passes;
    counts_.reading = ReadingCountForTest();
    counts_.inUse = InUseCountForTest();
    counts_.waiting = WaitingCountForTest();
    counts_.threads = ThreadCountForTest();
    counts_.senders = Senders().Count();
    counts_.headMemory = HeadMemoryForTest();
    counts_.heapReturns = HeapReturnsForTest();
    if (history_.size() == kHistory) {
      history_.erase(history_.begin());
    }
    history_.push_back(counts_);
    passed_.notify_all();
    if (holding_ && runFor_ == 0) {
      held_ = true;
      ++holds_;
      passed_.notify_all();
      passed_.wait(hold, [&] { return !holding_ || runFor_ != 0; });
      held_ = false;
    }
    if (runFor_ != 0) {
      --runFor_;
    }
  }
  void OnRequest() override {
    ++requests_;
    if (onRequest) {
      onRequest(requests_);
    }
  }
  bool Authorize(AcceptedSocket&, ServerPlugIn*) override { return !refuse.load(); }
  int FilterRequest(const SharingPtr<HTTPRequestParameters>& request) override {
    if (!take.load()) {
      return -1;
    }
    taken_.push_back(request);
    ++taken;
    return 0;
  }

 private:
  static constexpr std::size_t kHistory = 4096;

  std::mutex lock_;
  std::condition_variable passed_;
  Counts counts_;
  std::vector<Counts> history_;
  std::vector<SharingPtr<HTTPRequestParameters>> taken_;
  // The next pass is to stand still at its start (HoldNextPass), and does; the passes it may run
  // first (RunPasses).
  bool holding_ = false;
  bool held_ = false;
  std::uint32_t runFor_ = 0;
  // The holds so far, and those a WaitUntilHeld has seen.
  std::uint64_t holds_ = 0;
  std::uint64_t seenHolds_ = 0;
  // Dispatches so far; the pump thread's alone.
  std::uint32_t requests_ = 0;
};

// A TestHTTPServer on 127.0.0.1, port 0, pumped by a thread of its own from construction until
// Stop (or the destructor). Settings and plug-ins are the test's: set them before; `before` gets
// the server before its pump starts; `machineAddresses` lists the machine's own addresses
// (HTTPServer.h; null: the system's).
// The steps of a PacedReader against a running server on a fake clock: a second of the clock,
// then a pass of the pump that sees it, and, for an answer a request thread writes, the wait until
// that thread is back waiting in the clock (blocked on its socket) or done: a thread that writes
// into buffers with room waits for no time, so the clock must not move while it works, or the
// time it would count is lost. `idle` is the number of threads that wait in the clock while no
// answer is under way: the pump, and the log's where the test records the log.
class PacedSteps {
 public:
  PacedSteps(FakeClock& clock, TestHTTPServer& server, std::size_t idle)
      : clock_(clock), server_(server), idle_(idle) {}

  // The step for a reader of an answer on the pump (no `handlerDone`) or of a request thread whose
  // handler has returned once `handlerDone` says so.
  std::function<void()> Second(std::function<bool()> handlerDone = {}) {
    return [this, handlerDone] {
      clock_.Advance(1'000'000);
      ASSERT_TRUE(server_.WaitForPasses(1));
      if (handlerDone) {
        ASSERT_TRUE(clock_.WaitForWaiters(idle_ + 1, handlerDone));
      }
    };
  }
  // No sender is left.
  bool HasNoSender() { return server_.Snapshot().senders == 0; }

 private:
  FakeClock& clock_;
  TestHTTPServer& server_;
  const std::size_t idle_;
};

class RunningServer {
 public:
  RunningServer(HTTPServerConfiguration& configuration, const PlugInRegistry& registry,
                const std::function<void(TestHTTPServer&)>& before = {},
                ThisMachine::AddressList machineAddresses = nullptr)
      : server_(MakeServer(configuration, registry, stop_, before, machineAddresses)),
        pump_([this] {
          try {
            server_->PumpSockets();
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {}
  ~RunningServer() { Stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Sets the stop event and waits for the pump to return; the server lives on (its request threads
  // see it stopped) until Destroy or the destructor.
  void Stop() {
    stop_.Set();
    if (pump_.joinable()) {
      pump_.join();
    }
  }
  // Waits for a pump that ends by itself (it raised).
  void Join() {
    if (pump_.joinable()) {
      pump_.join();
    }
  }
  // Stop, then destroys the server (joining its request threads).
  void Destroy() {
    Stop();
    server_.reset();
  }
  TestHTTPServer& Server() { return *server_; }
  std::uint16_t Port() const { return port_; }
  Event& StopEvent() { return stop_; }
  // What PumpSockets raised, once it returned.
  std::exception_ptr Failure() const { return failure_; }

 private:
  std::unique_ptr<TestHTTPServer> MakeServer(HTTPServerConfiguration& configuration,
                                             const PlugInRegistry& registry, Event& stop,
                                             const std::function<void(TestHTTPServer&)>& before,
                                             ThisMachine::AddressList machineAddresses) {
    configuration.PortNumber = 0;
    configuration.BindAddressList = "127.0.0.1";
    auto server = std::make_unique<TestHTTPServer>(configuration, registry, stop, nullptr,
                                                   std::nullopt, machineAddresses);
    port_ = server->PortForTest();
    if (before) {
      before(*server);
    }
    return server;
  }

  Event stop_;
  std::uint16_t port_ = 0;
  std::exception_ptr failure_;
  std::unique_ptr<TestHTTPServer> server_;
  std::thread pump_;
};
