// The ConnectList setting an administrator edits: any text builds a list without raising, with one
// entry per ";" and one more for a non-empty rest, and every entry without bytes that the pattern
// drops allows its own host and port.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Relay/EDRRelay/ConnectList.h"
#include "Relay/EDRRelay/EscapeHostPort.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view setting(reinterpret_cast<const char*>(data), size);
  ConnectList list;
  FuzzExpecting<>([&] { list.Build(UText<UTF8>(setting)); });
  if (setting.empty()) {
    FUZZ_CHECK(list.Size() == 0);
    return 0;
  }
  const std::size_t last = setting.rfind(';');
  const bool restCounts = last == std::string_view::npos || last + 1 < setting.size();
  FUZZ_CHECK(list.Size() ==
             static_cast<std::size_t>(std::count(setting.begin(), setting.end(), ';')) +
                 (restCounts ? 1 : 0));
  // Every piece that was added: those before a ";", and the rest when it counts.
  std::size_t start = 0;
  while (start < setting.size() || (start == setting.size() && restCounts)) {
    const std::size_t end = std::min(setting.find(';', start), setting.size());
    const std::string_view entry = setting.substr(start, end - start);
    if (entry.size() <= ConnectList::kMaxHostBytes &&
        std::none_of(entry.begin(), entry.end(), IsDroppedFromHostPort)) {
      FUZZ_CHECK(list.MatchHost(UText<UTF8>(entry)) != ConnectListMatch::kNone);
    }
    if (end == setting.size()) {
      break;
    }
    start = end + 1;
  }
  return 0;
}
