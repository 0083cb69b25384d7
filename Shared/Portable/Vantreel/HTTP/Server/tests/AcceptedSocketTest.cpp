#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSContexts.h"
#include "tests/fakes/PKI/TLSTestSupport.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "tests/fakes/SocketTestSupport.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

constexpr std::size_t kWrittenBytes = 65536;

// A client of the server on the loopback, and the server's record of the connection.
struct AcceptedSocketTest : ::testing::Test {
  ScratchDirectory scratch;
  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  const TestPKI& pki = TestPKI::Instance();
  HTTPServerConfiguration configuration{"VYDRelay"};
  AutoSSL_CTX serverContext = CreateTLSContextFromCredentials(pki.Server(), false);
  HandleHolder client;
  AcceptedSocket server;

  // Connects a client and accepts it, in mixed mode or not, with the server's TLS context or none.
  void Connect(bool mixedMode, bool withContext) {
    configuration.PortNumber = 0;
    configuration.AllowSSLMixedMode = mixedMode;
    ListeningSocket listener(IPAddress("127.0.0.2"), configuration);
    client = ConnectTo("127.0.0.2", listener.PortForTest());
    const timeval bound{10, 0};
    ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ASSERT_TRUE(WaitReadable(listener.Socket(), 10'000'000));
    server = listener.Accept(withContext ? serverContext.Get() : nullptr);
  }

  void ClientSends(const std::string& bytes) {
    ASSERT_EQ(::write(client.Get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  // What the server reads within a few seconds, until it holds `count` bytes.
  std::string ServerReads(std::size_t count) {
    std::string read;
    char buffer[4096];
    for (int i = 0; i < 1000 && read.size() < count; ++i) {
      if (!server.HasPendingTLSData()) {
        WaitReadable(server.Socket(), 10'000);
      }
      MutableByteRange room(buffer, buffer + std::min(sizeof buffer, count - read.size()));
      read.append(buffer, server.Read(room));
    }
    return read;
  }

  // Writes all bytes through the server's record, waiting for room in between.
  void ServerWrites(const std::string& bytes) {
    ConstByteRange pending(bytes.data(), bytes.data() + bytes.size());
    for (int i = 0; i < 10000 && !pending.IsEmpty(); ++i) {
      if (server.Write(pending) == 0) {
        WaitWritable(server.Socket(), 10'000);
      }
    }
    ASSERT_TRUE(pending.IsEmpty());
  }
};

// A TLS client over the test's client socket, stepped without blocking.
class TLSClient {
 public:
  TLSClient(int socket, const CertificateAndKey* credentials)
      : context_(ClientContext(TLS1_2_VERSION, TLS1_3_VERSION)),
        connection_(SSL_new(context_.Get())) {
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(connection_.Get(), socket);
    if (credentials != nullptr) {
      SSL_use_certificate(connection_.Get(), credentials->certificate.Get());
      SSL_use_PrivateKey(connection_.Get(), credentials->key.Get());
    }
    socket_ = socket;
  }
  // One step of the handshake; true once it is done, false while it goes on.
  bool Step() {
    const int result = SSL_connect(connection_.Get());
    if (result == 1) {
      return true;
    }
    const int error = SSL_get_error(connection_.Get(), result);
    EXPECT_TRUE(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) << error;
    return false;
  }
  // Blocking from now on (the socket's receive time-out still bounds every wait).
  void Block() { ::fcntl(socket_, F_SETFL, ::fcntl(socket_, F_GETFL) & ~O_NONBLOCK); }
  SSL* Get() { return connection_.Get(); }

 private:
  AutoSSL_CTX context_;
  AutoSSL connection_;
  int socket_ = -1;
};

// Steps the client's handshake and the server's reads in turn until the client is done and the
// server has read `message`; answers how many server reads returned nothing on the way.
int HandshakeAndDeliver(AcceptedSocketTest& test, TLSClient& tls, const std::string& message,
                        std::string& delivered) {
  int emptyReads = 0;
  bool clientDone = false;
  char buffer[256];
  for (int i = 0; i < 2000 && delivered.size() < message.size(); ++i) {
    if (!clientDone && tls.Step()) {
      clientDone = true;
      EXPECT_EQ(SSL_write(tls.Get(), message.data(), static_cast<int>(message.size())),
                static_cast<int>(message.size()));
    }
    WaitReadable(test.server.Socket(), 1'000);
    MutableByteRange room(buffer, buffer + sizeof buffer);
    const std::size_t count = test.server.Read(room);
    emptyReads += count == 0 ? 1 : 0;
    delivered.append(buffer, count);
  }
  return emptyReads;
}

TEST_F(AcceptedSocketTest, MixedModeServesAMethodAsPlainText) {
  Connect(true, true);
  ClientSends("GET / HTTP/1.1\r\n");
  EXPECT_EQ(ServerReads(16), "GET / HTTP/1.1\r\n");
  EXPECT_FALSE(server.IsTLS());
  EXPECT_FALSE(server.PeerCertificate());
}

TEST_F(AcceptedSocketTest, MixedModeShakesHandsWithATLSClientOverSeveralReads) {
  Connect(true, true);
  TLSClient tls(client.Get(), nullptr);
  std::string delivered;
  EXPECT_GT(HandshakeAndDeliver(*this, tls, "hello over TLS", delivered), 0);
  EXPECT_EQ(delivered, "hello over TLS");
  EXPECT_TRUE(server.IsTLS());
  EXPECT_FALSE(server.PeerCertificate());  // the server asked for none

  ServerWrites("answer");
  tls.Block();
  char answer[16];
  EXPECT_EQ(SSL_read(tls.Get(), answer, sizeof answer), 6);

  // After the client's close-notify the next read is a closed socket.
  SSL_shutdown(tls.Get());
  EXPECT_THROW(ServerReads(1), SocketClosedError);
}

// Only the first byte of a TLS record starts TLS; every other byte is plain, so that the server
// answers a malformed head instead of failing a handshake in silence.
TEST_F(AcceptedSocketTest, MixedModeTakesOnlyATLSRecordsFirstByteForTLS) {
  const struct {
    std::string bytes;
    bool tls;
  } cases[] = {
      {"get / HTTP/1.1\r\n", false},
      {"\r\nGET / HTTP/1.1\r\n", false},
      {"XYZZY is no request\r\n", false},
      // Hellos too short for what they say they are.
      {std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9), true},
      {std::string("\x80\x03\x01\x03\x01", 5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Connect(true, true);
    ClientSends(c.bytes);
    if (c.tls) {
      EXPECT_THROW(ServerReads(1), SSL_accept_Failed);
    } else {
      EXPECT_EQ(ServerReads(c.bytes.size()), c.bytes);
    }
    EXPECT_EQ(server.IsTLS(), c.tls);
  }
}

// What a newcomer sent is its request once its head is whole up to the blank line, a TLS hello's
// record is whole, or the bytes fill the room; empty lines before the request line, which the head
// reader passes over, never make one, nor does a part of a head or of a hello.
TEST(NewcomerArrival, ARequestIsAWholeHeadAWholeHelloOrAFullRoom) {
  const struct {
    std::string bytes;
    std::size_t room;
    bool request;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1024, true},
      {"GET / HTTP/1.1\nHost: a\n\n", 1024, true},
      {"\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 1024, true},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 1024, false},
      {"G", 1024, false},
      {"\r\n\r\n", 1024, false},
      {"\n\n", 1024, false},
      {"\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n", 1024, false},
      {std::string(16, '\n'), 16, true},
      {"GET /0123456789", 15, true},
      {std::string("\x16\x03\x01\x00\x02\x01\x00", 7), 1024, true},
      {std::string("\x16\x03\x01\x00\x03\x01\x00", 7), 1024, false},
      {std::string("\x16\x03\x01\x00", 4), 1024, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptedSocket::HoldsRequest(c.bytes, c.room), c.request) << c.bytes;
  }
}

// A request that cannot be served before more comes: a whole plain head, nothing after it, whose
// "Content-Length" declares some bytes; a head without one, with 0, with a part of its body, or
// not whole, waits for nothing more of its request.
TEST(NewcomerArrival, AHeadAwaitsItsBodyWhenItDeclaresOneAndNoneCame) {
  const struct {
    std::string bytes;
    bool awaits;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n", true},
      {"\r\nPOST / HTTP/1.1\ncontent-LENGTH:\t0010 \nHost: a\n\n", true},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nx", false},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n", false},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length : 10\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1 0\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: a\r\nX-Content-Length: 10\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"Content-Length: 10\r\n\r\n", false},
      {std::string("\x16\x03\x01\x00\x02\n\nContent-Length: 1\n\n", 26), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptedSocket::AwaitsBody(c.bytes), c.awaits) << c.bytes;
  }
}

TEST_F(AcceptedSocketTest, APeerThatClosesBeforeAnyByteIsClosed) {
  Connect(true, true);
  client.Reset();
  EXPECT_THROW(ServerReads(1), SocketClosedError);
}

TEST_F(AcceptedSocketTest, WithoutMixedModeOrContextEveryConnectionIsPlain) {
  Connect(false, false);
  ClientSends("XYZZY");
  EXPECT_EQ(ServerReads(5), "XYZZY");
  EXPECT_FALSE(server.IsTLS());
  client.Reset();
  EXPECT_THROW(ServerReads(1), SocketClosedError);
  server.Close();
  EXPECT_FALSE(server.IsOpen());
  server.Close();
  EXPECT_EQ(server.Socket(), -1);
  char buffer[4];
  MutableByteRange room(buffer, buffer);
  EXPECT_EQ(server.Read(room), 0u);
}

// The client's end of a plain stream is told by HasEnded without a raise (Read still raises), and
// the close that follows delivers what was written and then the end, with no reset.
TEST_F(AcceptedSocketTest, ThePlainStreamsEndIsToldWithoutARaise) {
  Connect(false, false);
  ClientSends("GET");
  EXPECT_EQ(ServerReads(3), "GET");
  ASSERT_EQ(::shutdown(client.Get(), SHUT_WR), 0);
  ASSERT_TRUE(WaitReadable(server.Socket(), 10'000'000));
  char buffer[8];
  MutableByteRange room(buffer, buffer + sizeof buffer);
  EXPECT_EQ(server.ReadUnlessEnded(room), 0u);
  EXPECT_TRUE(server.HasEnded());
  EXPECT_THROW(ServerReads(1), SocketClosedError);
  ServerWrites("answer");
  server.Close();
  std::string received;
  for (ssize_t count = 1; count > 0;) {
    count = ::recv(client.Get(), buffer, sizeof buffer, 0);
    ASSERT_GE(count, 0) << "reset instead of the end";
    received.append(buffer, static_cast<std::size_t>(count));
  }
  EXPECT_EQ(received, "answer");
}

// A released plain socket is the taker's: the record is closed without touching the connection,
// which goes on carrying bytes both ways. A TLS record gives nothing (its bytes are TLS records).
TEST_F(AcceptedSocketTest, ReleasingAPlainSocketLeavesTheConnectionUp) {
  Connect(false, false);
  ClientSends("CONNECT");
  EXPECT_EQ(ServerReads(7), "CONNECT");
  const int socket = server.Socket();
  HandleHolder released = server.ReleaseSocket();
  EXPECT_EQ(released.Get(), socket);
  EXPECT_FALSE(server.IsOpen());
  server.Close();
  ASSERT_EQ(::send(released.Get(), "X", 1, MSG_NOSIGNAL), 1);
  char byte = 0;
  EXPECT_EQ(::recv(client.Get(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'X');

  Connect(true, true);
  TLSClient tls(client.Get(), nullptr);
  std::string delivered;
  HandshakeAndDeliver(*this, tls, "tls", delivered);
  ASSERT_TRUE(server.IsTLS());
  EXPECT_TRUE(server.ReleaseSocket().IsEmpty());
  EXPECT_TRUE(server.IsOpen());
}

// A server that asks for client certificates sees the one a client sent, and none from a client
// that sent none.
TEST_F(AcceptedSocketTest, ThePeerCertificateIsTheOneTheClientSent) {
  SSL_CTX_set_verify(serverContext.Get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  for (const CertificateAndKey* credentials :
       {&pki.Client(), static_cast<const CertificateAndKey*>(nullptr)}) {
    SCOPED_TRACE(credentials != nullptr ? "with a certificate" : "without");
    Connect(true, true);
    TLSClient tls(client.Get(), credentials);
    std::string delivered;
    HandshakeAndDeliver(*this, tls, "x", delivered);
    ASSERT_EQ(delivered, "x");
    const AutoX509 peer = server.PeerCertificate();
    if (credentials != nullptr) {
      ASSERT_TRUE(peer);
      EXPECT_EQ(X509_cmp(peer.Get(), credentials->certificate.Get()), 0);
      EXPECT_NE(server.PeerCertificateChain(), nullptr);
    } else {
      EXPECT_FALSE(peer);
    }
  }
}

// The record keeps the context it was accepted with: the server may drop its own meanwhile.
TEST_F(AcceptedSocketTest, TheConnectionKeepsItsContextAlive) {
  Connect(true, true);
  serverContext.Reset();
  TLSClient tls(client.Get(), nullptr);
  std::string delivered;
  HandshakeAndDeliver(*this, tls, "still here", delivered);
  EXPECT_EQ(delivered, "still here");
}

// A closing answer arrives whole although the client's last bytes were never read: the close
// shuts the sending side down and drops the unread bytes instead of resetting the connection.
TEST_F(AcceptedSocketTest, ClosingWithUnreadBytesDeliversEverythingWritten) {
  Connect(false, false);
  ClientSends("0123456789");
  ASSERT_TRUE(WaitReadable(server.Socket(), 10'000'000));
  ServerWrites(std::string(kWrittenBytes, 'a'));
  server.Close();

  std::size_t received = 0;
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(client.Get(), buffer, sizeof buffer);
    ASSERT_GE(count, 0) << "errno " << errno;
    if (count == 0) {
      break;
    }
    received += static_cast<std::size_t>(count);
  }
  EXPECT_EQ(received, kWrittenBytes);
}

TEST_F(AcceptedSocketTest, ClosingATLSConnectionDeliversEverythingAndCloseNotify) {
  Connect(true, true);
  TLSClient tls(client.Get(), nullptr);
  std::string delivered;
  HandshakeAndDeliver(*this, tls, "first", delivered);
  ASSERT_EQ(delivered, "first");
  ASSERT_EQ(SSL_write(tls.Get(), "0123456789", 10), 10);
  ASSERT_TRUE(WaitReadable(server.Socket(), 10'000'000));
  ServerWrites(std::string(kWrittenBytes, 'b'));
  server.Close();

  tls.Block();
  std::size_t received = 0;
  char buffer[8192];
  int result = 0;
  while ((result = SSL_read(tls.Get(), buffer, sizeof buffer)) > 0) {
    received += static_cast<std::size_t>(result);
  }
  EXPECT_EQ(received, kWrittenBytes);
  EXPECT_EQ(SSL_get_error(tls.Get(), result), SSL_ERROR_ZERO_RETURN);
}

}  // namespace
