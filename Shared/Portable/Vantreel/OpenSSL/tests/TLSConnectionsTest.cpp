#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSConnections.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSContexts.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/PKI/TLSTestSupport.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"

namespace {

// A server connection and a client after their handshake, on a pair of non-blocking sockets.
class TLSConnectionsTest : public TestCertificateTest {
 protected:
  void SetUp() override {
    TestCertificateTest::SetUp();
    context_ = CreateTLSContextFromCredentials(TestCertificateAndKey(), false);
    clientContext_ = ClientContext(TLS1_2_VERSION, TLS1_3_VERSION);
    client_.Reset(SSL_new(clientContext_.Get()));
    SSL_set_fd(client_.Get(), sockets_.client);
    server_ = NewSSL(context_.Get());
    SetSSLSocket(server_.Get(), sockets_.server);
    ASSERT_TRUE(Handshake(client_.Get(), server_.Get()));
  }

  // What SSLRead gives into a room of 64 bytes.
  std::string ServerRead() {
    char buffer[64];
    MutableByteRange room(buffer, buffer + sizeof buffer);
    SSLRead(server_.Get(), room);
    return std::string(buffer, room.position);
  }

  IgnoredSIGPIPE ignoredSIGPIPE_;
  NonBlockingSocketPair sockets_;
  AutoSSL_CTX context_;
  AutoSSL_CTX clientContext_;
  AutoSSL client_;
  AutoSSL server_;
};

TEST_F(TLSConnectionsTest, MovesBytesAndWaitsWithoutMovingTheRange) {
  EXPECT_EQ(ServerRead(), "");
  ASSERT_EQ(SSL_write(client_.Get(), "hello", 5), 5);
  EXPECT_EQ(ServerRead(), "hello");

  const std::string answer = "answer";
  ConstByteRange pending(answer.data(), answer.data() + answer.size());
  SSLWrite(server_.Get(), pending);
  EXPECT_EQ(pending.begin, pending.end);
  char received[16];
  ASSERT_EQ(SSL_read(client_.Get(), received, sizeof received), 6);
  EXPECT_EQ(std::string(received, 6), answer);
}

TEST_F(TLSConnectionsTest, APeerClosingWithCloseNotifyGivesSocketClosed) {
  SSL_shutdown(client_.Get());
  EXPECT_THROW(ServerRead(), SocketClosedError);
}

// OpenSSL 3 reports the end of the stream without close_notify as an SSL error; it is a closed
// socket all the same, not SSL_read_Failed.
TEST_F(TLSConnectionsTest, APeerClosingTheSocketWithoutCloseNotifyGivesSocketClosed) {
  // The server sends its session tickets and the client takes them: closing with unread bytes
  // would reset the connection instead.
  EXPECT_EQ(ServerRead(), "");
  char none[1];
  EXPECT_LE(SSL_read(client_.Get(), none, sizeof none), 0);
  sockets_.CloseClient();
  EXPECT_THROW(ServerRead(), SocketClosedError);
}

// Bytes decoded but not yet read are counted; the server's shutdown reaches the client as
// close_notify; a client that sent no certificate has none; a shared context outlives its first
// holder.
TEST_F(TLSConnectionsTest, PendingBytesShutdownPeerCertificateAndSharedContext) {
  ASSERT_EQ(SSL_write(client_.Get(), "0123456789", 10), 10);
  char four[4];
  MutableByteRange room(four, four + sizeof four);
  for (int i = 0; i < 100 && room.position == four; ++i) {
    SSLRead(server_.Get(), room);
  }
  EXPECT_EQ(room.position, four + 4);
  EXPECT_EQ(SSLPendingBytes(server_.Get()), 6u);
  EXPECT_FALSE(SSLPeerCertificate(server_.Get()));
  EXPECT_EQ(SSLPeerCertificateChain(server_.Get()), nullptr);

  SSLShutdown(server_.Get());
  char none[1];
  EXPECT_EQ(SSL_read(client_.Get(), none, sizeof none), 0);
  EXPECT_EQ(SSL_get_error(client_.Get(), 0), SSL_ERROR_ZERO_RETURN);

  AutoSSL_CTX shared = ShareTLSContext(context_.Get());
  ASSERT_EQ(shared.Get(), context_.Get());
  context_.Reset();
  EXPECT_TRUE(NewSSL(shared.Get()));
  EXPECT_FALSE(ShareTLSContext(nullptr));
}

TEST_F(TLSConnectionsTest, GarbageOnTheSocketFailsTheRead) {
  ASSERT_EQ(::write(sockets_.client, "\x17\x03\x03\x00\x05zzzzz", 10), 10);
  EXPECT_THROW(ServerRead(), SSL_read_Failed);
}

// A TCP connection on the loopback whose client end is already gone: reset (linger 0) or closed.
class EndedConnection {
 public:
  explicit EndedConnection(bool reset) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (reset) {
      const linger immediate{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    }
    ::close(client);
  }
  ~EndedConnection() { ::close(server_); }
  int Server() const { return server_; }

 private:
  int server_ = -1;
};

// The accept's own failures: a reset connection is the socket error of ECONNRESET, a connection
// closed before the handshake a closed socket.
TEST(TLSConnectionsWithoutPeerTest, AnEndedConnectionGivesTheSocketFailure) {
  StartOpenSSLForTest();
  const AutoSSL_CTX context = CreateTLSContextFromCredentials(TestCertificateAndKey(), false);
  {
    const EndedConnection connection(true);
    const AutoSSL server = NewSSL(context.Get());
    SetSSLSocket(server.Get(), connection.Server());
    try {
      SSLAccept(server.Get());
      ADD_FAILURE() << "raised nothing";
    } catch (const SocketError& failure) {
      EXPECT_EQ(failure.Code(), static_cast<std::uint32_t>(ECONNRESET));
    }
  }
  const EndedConnection connection(false);
  const AutoSSL server = NewSSL(context.Get());
  SetSSLSocket(server.Get(), connection.Server());
  EXPECT_THROW(SSLAccept(server.Get()), SocketClosedError);
}

}  // namespace
