#pragma once
#include <fcntl.h>
#include <netinet/tcp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ReadingHTTPConnection.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ResponseSenderSet.h"
#include "Shared/Portable/Vantreel/HTTP/Server/tests/AnswerText.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Platform/SocketSelectSet.h"
#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

// A client of the senders on the loopback, connected from its own address (127.0.0.2 and up). Its
// socket does not block: the loop reads what has arrived after every cycle.
struct SenderClient {
  HandleHolder socket;
  std::string received;
  bool ended = false;  // the server closed the connection

  // Reads whatever has arrived, noting the end of the stream.
  void Drain() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(socket.Get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ended = true;
      }
      return;
    }
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(socket.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  AnswerText Answer() const { return ParseAnswer(received); }
};

// The pump's share of the senders' work, as the server will run it: a listening socket on
// 127.0.0.1 whose connections are read into request records, the set, and a loop of cycles
// (AddSockets, a wait of 10 ms at most, ServiceWritable with the clock's reading). The clients
// that the test makes read after every cycle unless told not to.
class SenderHarness {
 public:
  explicit SenderHarness(HTTPServerConfiguration& configuration)
      : configuration_(configuration),
        listener_(IPAddress("127.0.0.1"), PortZero(configuration)),
        senders_(configuration) {}

  // A client from the address that sent the head; answers the server's record of the request.
  SharingPtr<HTTPRequestParameters> Request(SenderClient& client, const std::string& head,
                                            const char* from = "127.0.0.2") {
    client.socket = ConnectTo("127.0.0.1", listener_.PortForTest(), from);
    client.Send(head);
    EXPECT_TRUE(WaitReadable(listener_.Socket(), 10'000'000));
    ReadingHTTPConnection reading(listener_.Accept(nullptr), configuration_,
                                  CurrentClock().MonotonicMicroseconds());
    for (int i = 0; i < 1000 && !reading.IsHeadComplete(); ++i) {
      WaitReadable(reading.Socket(), 10'000);
      reading.ReadSocket();
    }
    EXPECT_TRUE(reading.IsHeadComplete());
    ::fcntl(client.socket.Get(), F_SETFL, O_NONBLOCK);
    // Small writes (arrival reports) leave at once rather than wait for the server's ACK.
    const int noDelay = 1;
    ::setsockopt(client.socket.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    clients_.push_back(&client);
    return reading.Request();
  }

  // One cycle of the pump, then the reading clients read.
  void Cycle() {
    sets_.Clear();
    senders_.AddSockets(sets_);
    sets_.Select(10'000);
    senders_.ServiceWritable(sets_, CurrentClock().MonotonicMicroseconds());
    for (SenderClient* client : clients_) {
      if (!IsDeaf(client)) {
        client->Drain();
      }
    }
  }
  // Cycles until the condition holds; false when it did not within `most` cycles.
  bool CycleUntil(const std::function<bool()>& condition, int most = 20'000) {
    for (int i = 0; i < most; ++i) {
      if (condition()) {
        return true;
      }
      Cycle();
    }
    return condition();
  }
  // Cycles until no sender is left.
  bool CycleUntilIdle(int most = 20'000) {
    return CycleUntil([this] { return senders_.IsEmpty(); }, most);
  }
  // The client reads nothing until told otherwise.
  void MakeDeaf(SenderClient& client) { deaf_.push_back(&client); }
  // The client reads again after every cycle.
  void MakeHearing(SenderClient& client) { std::erase(deaf_, &client); }

  ResponseSenderSet& Senders() { return senders_; }
  SocketSelectSet& Sets() { return sets_; }

 private:
  static HTTPServerConfiguration& PortZero(HTTPServerConfiguration& configuration) {
    configuration.PortNumber = 0;
    return configuration;
  }
  bool IsDeaf(SenderClient* client) const {
    for (SenderClient* deaf : deaf_) {
      if (deaf == client) {
        return true;
      }
    }
    return false;
  }

  HTTPServerConfiguration& configuration_;
  ListeningSocket listener_;
  ResponseSenderSet senders_;
  SocketSelectSet sets_;
  std::vector<SenderClient*> clients_;
  std::vector<SenderClient*> deaf_;
};

// "GET {target} HTTP/1.1", a Host line, the extra lines, the blank line.
inline std::string Get(const std::string& target, const std::string& extra = "",
                       const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: relay\r\n" + extra + "\r\n";
}
