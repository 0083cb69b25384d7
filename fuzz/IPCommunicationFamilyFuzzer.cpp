// The parent's address-family preference, an admin-edited setting ("IPCommunicationFamily"): any
// text gives 0, 1 or 3, and 1 and 3 only for the two names, in any ASCII case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string lower = text;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::int32_t family = ParseIPCommunicationFamily(UText<UTF8>(text));
  FUZZ_CHECK(family == (lower == "ipv6thenipv4" ? 1 : lower == "onlyipv4" ? 3 : 0));
  return 0;
}
