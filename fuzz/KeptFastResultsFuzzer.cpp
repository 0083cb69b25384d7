// The file of fast results a clean stop kept (KeptFastResults::Parse), read at the next start as
// outside input: any bytes give the results before the first fault, within the limit, never more
// than the bytes could hold; what is read writes back as the same records, and a whole file reads
// back as it was written.
#include <string>
#include <string_view>

#include "Relay/ReportUpload/Buffer/KeptFastResults.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::uint64_t limit = size % 4096;
  const KeptFastResults::Parsed parsed = KeptFastResults::Parse(bytes, limit);
  std::uint64_t weight = 0;
  for (const QueryResultEntry& entry : parsed.entries) {
    FUZZ_CHECK(entry.kind <= 1);
    weight += entry.Weight();
  }
  FUZZ_CHECK(weight <= limit);
  FUZZ_CHECK(parsed.entries.size() * QueryResultEntry::kOverheadBytes <= weight);
  FUZZ_CHECK(parsed.whole == parsed.fault.empty());
  const std::string again = KeptFastResults::Format(parsed.entries);
  const KeptFastResults::Parsed reread = KeptFastResults::Parse(again, UINT64_MAX);
  FUZZ_CHECK(reread.whole && reread.dropped == 0);
  FUZZ_CHECK(reread.entries.size() == parsed.entries.size());
  FUZZ_CHECK(KeptFastResults::Format(reread.entries) == again);
  return 0;
}
