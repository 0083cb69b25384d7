// The record file of the parent relays' ComputerIDs, which admins edit by hand: any text reads
// without raising into at most 16 records of URLs of distinct keys that can be lines, each line of
// the text either a comment, a record or listed as unreadable; the records written back read as
// the same records with no unreadable line. A key is its own key and can be a line. The input is
// the file.
#include <set>
#include <string>

#include "Shared/Portable/Vantreel/Settings/ParentComputerIDRecord.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ParentComputerIDList list = ParseParentComputerIDList(text);
  FUZZ_CHECK(list.entries.size() <= kMostParents);
  std::set<std::string> keys;
  for (const ParentComputerIDEntry& entry : list.entries) {
    FUZZ_CHECK(IsRecordableParentURL(entry.url));
    const std::string key = ParentRecordKey(entry.url);
    FUZZ_CHECK(keys.insert(key).second);
    FUZZ_CHECK(ParentRecordKey(key) == key);
    FUZZ_CHECK(IsRecordableParentURL(key));
  }
  std::uint32_t previous = 0;
  for (const std::uint32_t line : list.unreadableLines) {
    FUZZ_CHECK(line > previous);
    previous = line;
  }
  const ParentComputerIDList again =
      ParseParentComputerIDList(FormatParentComputerIDList(list.entries));
  FUZZ_CHECK(again.entries == list.entries);
  FUZZ_CHECK(again.unreadableLines.empty());
  return 0;
}
