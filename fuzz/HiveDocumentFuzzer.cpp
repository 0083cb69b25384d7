// The registry hive files that admins edit: any file either is refused as unusable or reads into a
// document whose written text reads back as the same document (lines that could not be read stay
// unreadable), and a value set in it reads back after a write. The input is a byte choosing the
// type of the value set, a length byte and the value name, a length byte and the value's bytes, and
// the file.
#include <string>

#include "Shared/Portable/Vantreel/Platform/HiveDocument.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr const char* kHive = "HKEY_LOCAL_MACHINE";

UText<UTF8> TextOf(std::string_view bytes) {
  return UText<UTF8>(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t typeChoice = input.TakeByte();
  const std::string_view name = input.Take(input.TakeByte() % 16);
  const std::string_view bytes = input.Take(input.TakeByte());
  const std::string_view file = input.Rest();

  HiveDocument document = HiveDocument::Parse(file, kHive);
  if (!document.IsUsable()) {
    FUZZ_CHECK(document.UnreadableLines() == std::vector<std::uint32_t>{1});
    return 0;
  }
  const std::string written = document.Serialize(kHive);
  const HiveDocument reread = HiveDocument::Parse(written, kHive);
  FUZZ_CHECK(reread.IsUsable());
  FUZZ_CHECK(reread.UnreadableLines().size() == document.UnreadableLines().size());
  FUZZ_CHECK(reread.Serialize(kHive) == written);

  const UText<UTF8> path("Software\\Tarvok\\Fuzz");
  const HiveValue value{typeChoice % 13u, std::string(bytes)};
  const std::uint32_t error = document.SetValue(path, TextOf(name), value);
  FUZZ_CHECK((error == 0) == HiveDocument::IsValidValueName(TextOf(name)));
  if (error == 0) {
    const HiveDocument changed = HiveDocument::Parse(document.Serialize(kHive), kHive);
    const HiveValue* found = changed.FindValue(path, TextOf(name));
    FUZZ_CHECK(found != nullptr && *found == value);
    FUZZ_CHECK(changed.UnreadableLines().size() == document.UnreadableLines().size());
  }
  return 0;
}
