#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "tests/fakes/Errors.h"
#include "tests/fakes/HTTP/FakeParentServer.h"

namespace {

// A raw client connection to the fake, so that its parsing is tested without the HTTP client.
class RawConnection {
 public:
  explicit RawConnection(int port, const char* host = "127.0.0.1")
      : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &address.sin_addr);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool Connected() const { return connected_; }
  ~RawConnection() { Close(); }
  void Send(const std::string& bytes) {
    EXPECT_EQ(::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `count` bytes arrived or the stream ended.
  std::string Receive(std::size_t count) {
    std::string received;
    char buffer[4096];
    while (received.size() < count) {
      const ssize_t n = ReadSome(socket_, buffer, std::min(sizeof buffer, count - received.size()));
      if (n <= 0) {
        break;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }
  void Close() {
    if (socket_ >= 0) {
      ::close(socket_);
      socket_ = -1;
    }
  }

 private:
  int socket_;
  bool connected_ = false;
};

// Two requests on one connection with a back-channel between them: each record gets its own bytes,
// and the back-channel is told apart from the next request by its leading 0x00.
TEST(FakeParentServerTest, RecordsRequestsBodiesAndTheBackChannelBetweenThem) {
  FakeParentServer server;
  const FakeReply first = FakeReply::Answer(200, "OK", "abcd", {"x-vyd-sendbackchannel: 1"});
  server.Enqueue(first);
  server.Enqueue(FakeReply::Answer(404, "Not Found"));
  RawConnection client(server.Port());
  ASSERT_TRUE(client.Connected());
  client.Send("POST /a HTTP/1.1\r\nContent-Length: 3\r\nX-Test:  v\r\n\r\nxyz");
  EXPECT_EQ(client.Receive(first.bytes.size()), first.bytes);
  const std::string backChannel = std::string("\0\0\0\0\4\0\0\0\7", 9);
  client.Send(backChannel + "GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.Receive(12), "HTTP/1.1 404");
  client.Close();
  ASSERT_TRUE(server.WaitUntilIdle());

  const std::vector<FakeRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].RequestLine(), "POST /a HTTP/1.1");
  EXPECT_EQ(requests[0].Fields(), (std::vector<std::string>{"Content-Length: 3", "X-Test:  v"}));
  EXPECT_EQ(requests[0].Field("x-test"), "v");
  EXPECT_EQ(requests[0].body, "xyz");
  EXPECT_EQ(requests[0].after, backChannel);
  EXPECT_EQ(requests[1].RequestLine(), "GET /b HTTP/1.1");
  EXPECT_EQ(requests[1].after, "");
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

// The script goes first; then the responder answers by request, and the default reply whatever it
// leaves.
TEST(FakeParentServerTest, TheResponderAnswersWhatTheScriptLeaves) {
  const FakeReply scripted = FakeReply::Answer(500, "Scripted");
  const FakeReply known = FakeReply::Answer(200, "Known");
  const FakeReply missing = FakeReply::Answer(404, "Not Found");
  FakeParentServer server;
  server.SetDefaultReply(missing);
  server.Enqueue(scripted);
  server.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
    if (request.RequestLine() == "GET /known HTTP/1.1") {
      return known;
    }
    return std::nullopt;
  });
  RawConnection client(server.Port());
  ASSERT_TRUE(client.Connected());
  const struct {
    const char* path;
    const FakeReply& reply;
  } steps[] = {{"/known", scripted}, {"/known", known}, {"/other", missing}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.path);
    client.Send(std::string("GET ") + step.path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.Receive(step.reply.bytes.size()), step.reply.bytes);
  }
}

// A reply that resets after a few bytes ends the connection with an error, not an end of stream.
TEST(FakeParentServerTest, AResetReplyEndsTheConnectionAfterItsBytes) {
  FakeParentServer server;
  FakeReply reply = FakeReply::Answer(200, "OK", std::string(100, 'b'));
  reply.resetAfter = 20;
  server.Enqueue(reply);
  RawConnection client(server.Port());
  client.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.Receive(1000), reply.bytes.substr(0, 20));
}

// A hostile parent's answers: an endless body goes on until its most bytes and then ends the
// connection; a trickle announces its length and sends a piece after each pause.
TEST(FakeParentServerTest, EndlessAndTrickledAnswersGoOnAsScripted) {
  FakeParentServer server;
  server.Enqueue(FakeReply::Endless(200, {"x-a: 1"}, false, 3 * 64 * 1024));
  RawConnection endless(server.Port());
  endless.Send("GET / HTTP/1.1\r\n\r\n");
  const std::string head = "HTTP/1.1 200 Endless\r\nx-a: 1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(endless.Receive(SIZE_MAX), head + std::string(3 * 64 * 1024, 'e'));

  server.Enqueue(FakeReply::Trickle(200, 3, std::chrono::milliseconds(1)));
  RawConnection trickle(server.Port());
  trickle.Send("GET / HTTP/1.1\r\n\r\n");
  const std::string announced = "HTTP/1.1 200 Trickle\r\nContent-Length: 1000000000\r\n\r\n";
  EXPECT_EQ(trickle.Receive(announced.size() + 30), announced + std::string(30, 't'));
}

// A parent that takes bodies slowly takes the first bytes of a body at its pace too, though they
// came with the head: 1,000 bytes at 100 every 300 ms take no less than 2.7 s.
TEST(FakeParentServerTest, APacedParentTakesAWholeBodyAtItsPace) {
  FakeParentServer server;
  server.TakeBodiesAt(100, std::chrono::milliseconds(300));
  RawConnection client(server.Port());
  const auto sent = std::chrono::steady_clock::now();
  client.Send("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'));
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2700));
  EXPECT_EQ(server.Requests().front().body, std::string(1000, 'b'));
}

// A fake child relay listens on its own loopback address only, and names it in its URLs.
TEST(FakeParentServerTest, ListensOnTheAddressItIsGiven) {
  FakeParentServer child("127.0.0.2");
  EXPECT_EQ(child.URL("/notify"), "http://127.0.0.2:" + std::to_string(child.Port()) + "/notify");
  RawConnection elsewhere(child.Port(), "127.0.0.1");
  EXPECT_FALSE(elsewhere.Connected());
  RawConnection client(child.Port(), "127.0.0.2");
  ASSERT_TRUE(client.Connected());
  client.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(child.WaitForRequests(1));
  EXPECT_NE(client.Receive(17).find("200"), std::string::npos);

  // Another child on the same port of the next address (unless another test of the machine holds
  // that port there: then a fresh pair is tried).
  std::optional<FakeParentServer> pair;
  std::optional<FakeParentServer> sibling;
  for (int attempt = 0; attempt < 20 && !sibling; ++attempt) {
    const int port = attempt == 0 ? child.Port() : pair.emplace("127.0.0.2").Port();
    try {
      sibling.emplace("127.0.0.3", port);
    } catch (const TestFixtureError&) {
    }
  }
  ASSERT_TRUE(sibling.has_value());
  RawConnection other(sibling->Port(), "127.0.0.3");
  ASSERT_TRUE(other.Connected());
  other.Send("GET /y HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(sibling->WaitForRequests(1));
  EXPECT_EQ(sibling->Requests()[0].RequestLine(), "GET /y HTTP/1.1");
  EXPECT_EQ(sibling->Port(), pair ? pair->Port() : child.Port());
  EXPECT_EQ(child.Requests().size(), 1u);

  EXPECT_THROW(FakeParentServer("localhost"), TestFixtureError);
}

}  // namespace
