// Whole DER elements cut from a PKCS#7 stream (ReadDERElement): element after element until the
// input ends, each either read whole or refused with the documented failures. What is read never
// exceeds what arrived.
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/DERElements.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/Text/GrowableBuffer.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  ConstDataReader reader(begin, begin + size);
  char initial[16];
  GrowableBuffer buffer(MutableByteRange(initial, initial + sizeof initial));
  std::size_t elements = 0;
  bool more = true;
  while (more && reader.HasData()) {
    more = FuzzExpecting<DataOverflow, NoMoreData, ASN1Decode_Failed>(
        [&] { ReadDERElement(reader, buffer); });
    elements += more ? 1 : 0;
    FUZZ_CHECK(buffer.PendingData().Length() <= size);
  }
  FUZZ_CHECK(elements <= size);
  return 0;
}
