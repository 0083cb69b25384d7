// The multiple-signatures attribute of a signer of signed content (DER from a parent or a site):
// DecodeMultipleSignaturesAttribute accepts exactly a SEQUENCE of two algorithm identifiers and an
// OCTET STRING holding a SEQUENCE of an algorithm identifier and an OCTET STRING, or raises.
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/MultipleSignaturesAttribute.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
  const char* bytes = reinterpret_cast<const char*>(data);
  FuzzExpecting<DeserializePKCS7MultipleSignaturesAttributeFailed>([&] {
    const MultipleSignaturesAttribute value =
        DecodeMultipleSignaturesAttribute(UText<UTF8>(bytes, bytes + size));
    // The digest lies inside the input.
    FUZZ_CHECK(value.attributesHash.size() < size);
  });
  return 0;
}
