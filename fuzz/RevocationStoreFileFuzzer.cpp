// The revocation store's file: whatever the bytes, loading either refuses them with the store's
// documented failure or gives a store whose own file form loads back into the same bytes.
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
  const char* begin = reinterpret_cast<const char*>(data);
  FuzzExpecting<ReadX509_CRLStackFailed, WriteX509_CRLStackFailed>([&] {
    RevocationStore store;
    store.LoadFromBytes(UText<UTF8>(begin, begin + size));
    FUZZ_CHECK(store.IsEmpty() == (store.CRLCount() == 0));
    const std::string saved = store.Serialize();
    RevocationStore again;
    again.LoadFromBytes(saved);
    FUZZ_CHECK(again.CRLCount() == store.CRLCount());
    FUZZ_CHECK(again.Serialize() == saved);
  });
  return 0;
}
