#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSConnections.h"
#include "tests/fakes/SocketTestSupport.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"

// What the tests of TLS contexts and connections share: a key's DER encoding, a connected pair of
// non-blocking sockets, and a client that shakes hands with a server connection in one thread.

// A private key DER-encoded (the test PKI gives the PEM and certificate forms).
inline std::string PrivateKeyDER(EVP_PKEY* key) {
  const SingleBIO memory(BIO_new(BIO_s_mem()));
  i2d_PrivateKey_bio(memory.Get(), key);
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory.Get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Two connected, non-blocking stream sockets, closed at the end unless closed before.
struct NonBlockingSocketPair {
  int client = -1;
  int server = -1;
  NonBlockingSocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    client = ends[0];
    server = ends[1];
  }
  ~NonBlockingSocketPair() {
    CloseClient();
    if (server >= 0) {
      ::close(server);
    }
  }
  void CloseClient() {
    if (client >= 0) {
      ::close(client);
      client = -1;
    }
  }
};

// A client context that verifies nothing, limited to the versions given; a version below TLS 1.2
// needs the security level lowered to 0, as an old client would have it.
inline AutoSSL_CTX ClientContext(int minVersion, int maxVersion) {
  AutoSSL_CTX context(SSL_CTX_new(TLS_client_method()));
  if (minVersion < TLS1_2_VERSION) {
    SSL_CTX_set_security_level(context.Get(), 0);
    SSL_CTX_set_cipher_list(context.Get(), "DEFAULT@SECLEVEL=0");
  }
  SSL_CTX_set_min_proto_version(context.Get(), minVersion);
  SSL_CTX_set_max_proto_version(context.Get(), maxVersion);
  return context;
}

// Steps the client's connect and the server's SSLAccept in turn until both are done; the server's
// failures reach the caller. False when the client gave up first or nothing finished in time.
inline bool Handshake(SSL* client, SSL* server) {
  bool clientDone = false;
  bool serverDone = false;
  for (int step = 0; step < 10000 && !(clientDone && serverDone); ++step) {
    if (!clientDone) {
      const int result = SSL_connect(client);
      clientDone = result == 1;
      if (result <= 0) {
        const int error = SSL_get_error(client, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
          serverDone = serverDone || SSLAccept(server) == 0;
          return false;
        }
      }
    }
    if (!serverDone) {
      serverDone = SSLAccept(server) == 0;
    }
  }
  return clientDone && serverDone;
}
