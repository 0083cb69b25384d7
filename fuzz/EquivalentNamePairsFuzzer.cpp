// The equivalent name pairs file, written by an administrator: either refused with
// CreateX509Failed or read into pairs whose two subjects count as one name.
#include <openssl/x509.h>

#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/EquivalentNamePairs.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509NameComparison.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
  const char* begin = reinterpret_cast<const char*>(data);
  FuzzExpecting<CreateX509Failed>([&] {
    const EquivalentNamePairs pairs =
        EquivalentNamePairs::FromPEM(UText<UTF8>(begin, begin + size));
    for (std::size_t i = 0; i < pairs.Count(); ++i) {
      const X509_NAME* first = X509_get_subject_name(pairs.First(i));
      const X509_NAME* second = X509_get_subject_name(pairs.Second(i));
      FUZZ_CHECK(pairs.AreEquivalent(first, second));
      FUZZ_CHECK(pairs.AreEquivalent(second, first));
      FUZZ_CHECK(CompareX509Names(first, first) == 0);
    }
  });
  return 0;
}
