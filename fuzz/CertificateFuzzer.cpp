// Certificates from peers and files: DER (X509FromDER, the first byte odd) or a PEM text read
// certificate after certificate (ReadX509PEM, never asking for a pass phrase). A DER certificate
// that decodes encodes back into one that compares equal.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
  FuzzInput input(data, size);
  const bool der = input.TakeByte() % 2 == 1;
  const std::string_view rest = input.Rest();
  if (der) {
    FuzzExpecting<CreateX509Failed>([&] {
      const AutoX509 certificate = X509FromDER(UText<UTF8>(rest.data(), rest.data() + rest.size()));
      unsigned char* encoded = nullptr;
      const int length = i2d_X509(certificate.Get(), &encoded);
      FUZZ_CHECK(length > 0);
      const std::string again(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
      OPENSSL_free(encoded);
      FUZZ_CHECK(X509_cmp(X509FromDER(again).Get(), certificate.Get()) == 0);
    });
    return 0;
  }
  if (rest.size() > static_cast<std::size_t>(INT_MAX)) {
    return 0;
  }
  const SingleBIO bio(BIO_new_mem_buf(rest.data(), static_cast<int>(rest.size())));
  FUZZ_CHECK(static_cast<bool>(bio));
  for (bool more = true; more;) {
    more = FuzzExpecting<PEMReadX509Failed>([&] { ReadX509PEM(bio.Get()); });
  }
  return 0;
}
