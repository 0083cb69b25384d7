// Report key files as the key store reads them (ReadCertificateAndKeyPEM: a PEM private key with
// the empty pass phrase, then its PEM certificate): a pair, or one of the documented failures;
// never a question on the terminal.
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
  const char* const bytes = reinterpret_cast<const char*>(data);
  FuzzExpecting<ReadPrivateKeyFailed, PEMReadX509Failed>([&] {
    const CertificateAndKey pair = ReadCertificateAndKeyPEM(UText<UTF8>(bytes, bytes + size));
    FUZZ_CHECK(pair.key && pair.certificate);
  });
  return 0;
}
