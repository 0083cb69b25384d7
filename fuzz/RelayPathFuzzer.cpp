// Relay paths of notification requests ("!12!345!"): reading never fails, the path written reads
// back the same, and every ID read is found in it. The input is the path text.
#include "Relay/Notification/RelayPath.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> text(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  const RelayPath path = ParseRelayPath(text);
  const CopiedUString<UTF8> written = FormatRelayPath(path);
  FUZZ_CHECK(ParseRelayPath(written) == path);
  FUZZ_CHECK(written.Text().View().find_first_not_of("!0123456789") == std::string_view::npos);
  for (const std::uint64_t computerID : path) {
    FUZZ_CHECK(RelayPathContains(path, computerID));
  }
  return 0;
}
