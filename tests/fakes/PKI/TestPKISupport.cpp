/*
 * Helpers that start OpenSSL once and turn libcrypto's return codes and allocated buffers into C++
 * exceptions and strings.
 */
#include "tests/fakes/PKI/TestPKISupport.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"

void StartOpenSSLOnce() {
  // The comma expression gives the static a value after the call; a throwing call is tried again
  // next time.
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
}

void Require(bool succeeded, const char* call) {
  if (!succeeded) {
    throw std::runtime_error(std::string("test PKI: ") + call + " failed");
  }
}

std::string TakeDER(unsigned char* der, int length) {
  if (der == nullptr || length <= 0) {
    // OPENSSL_free ignores null, so both failures can share this branch.
    OPENSSL_free(der);
    throw std::runtime_error("test PKI: DER encoding failed");
  }
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}
