// A private key file's PEM text (ReadPrivateKeyPEM with the empty password every caller passes):
// a key, or ReadPrivateKeyFailed; never a question on the terminal.
#include <openssl/bio.h>

#include <climits>
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
  if (size > static_cast<std::size_t>(INT_MAX)) {
    return 0;
  }
  const SingleBIO bio(BIO_new_mem_buf(data, static_cast<int>(size)));
  FUZZ_CHECK(static_cast<bool>(bio));
  FuzzExpecting<ReadPrivateKeyFailed>(
      [&] { FUZZ_CHECK(static_cast<bool>(ReadPrivateKeyPEM(bio.Get(), UText<UTF8>()))); });
  return 0;
}
