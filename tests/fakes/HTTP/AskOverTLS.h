#pragma once
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/PKI/TLSTestSupport.h"

// One request over TLS on a new connection to the port from 127.0.0.2, verifying nothing; the
// request should say "Connection: close", as the answer is read to the connection's end.
inline ClientAnswer AskOverTLS(std::uint16_t port, const std::string& request) {
  TestClient client(port);
  const AutoSSL_CTX context = ClientContext(TLS1_2_VERSION, 0);
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.Get()), &SSL_free);
  SSL_set_fd(ssl.get(), client.Socket());
  EXPECT_EQ(SSL_connect(ssl.get()), 1);
  EXPECT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  std::string all;
  char buffer[4096];
  int count;
  while ((count = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) {
    all.append(buffer, static_cast<std::size_t>(count));
  }
  ClientAnswer answer;
  const std::size_t headEnd = all.find("\r\n\r\n");
  answer.head = all.substr(0, headEnd);
  answer.status = std::atoi(all.c_str() + all.find(' ') + 1);
  answer.body = headEnd == std::string::npos ? "" : all.substr(headEnd + 4);
  return answer;
}
