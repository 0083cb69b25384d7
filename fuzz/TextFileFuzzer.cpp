// Text files with or without a byte-order mark (settings and lists that admins edit), read whole as
// UTF-8: the result is valid UTF-8 or the read fails with the conversion's CharacterSetResult, and
// text in UTF-8 (by its mark or by default) reads as the bytes after the mark, unchanged. The input
// is a byte (the default encoding) and the file.
#include <string>

#include "Shared/Portable/Vantreel/Files/TextFiles.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"
#include "Shared/Portable/Vantreel/Text/WindowsCharacterSetResult.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char* const kDefaultLabels[] = {"UTF-8", "windows-1252", "ISO-8859-1", "UTF-16LE",
                                      "Shift_JIS"};

bool IsValidUTF8(UText<UTF8> text) {
  return FuzzExpecting<WindowsCharacterSetResult>([&] { TranscodeU8ToU16(text); });
}

// The file read, or false when the conversion failed.
bool Read(std::string_view bytes, const char* label, CopiedUString<UTF8>& text) {
  const std::string path = FuzzScratchDirectory() + "/text";
  WriteFuzzFile(path, bytes);
  return FuzzExpecting<CharacterSetResult>([&] { text = ReadTextFile(FileLocation(path), label); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzScratchDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const char* const label = kDefaultLabels[input.TakeByte() % std::size(kDefaultLabels)];
  const std::string_view file = input.Rest();

  const LabelledText marked = DetectByteOrderMark(file.data(), file.data() + file.size(), label);
  FUZZ_CHECK(marked.text.end() == file.data() + file.size());
  FUZZ_CHECK(file.data() + file.size() - marked.text.begin() <=
             static_cast<std::ptrdiff_t>(file.size()));

  // UTF-8 by its mark or by default: the bytes after any mark, unchanged, or the failure of
  // malformed UTF-8.
  CopiedUString<UTF8> text;
  const bool read = Read(file, label, text);
  FUZZ_CHECK(!read || IsValidUTF8(text));
  if (marked.label.Text() == UText<UTF8>("UTF-8")) {
    FUZZ_CHECK(read == IsValidUTF8(marked.text));
    FUZZ_CHECK(!read || text == marked.text);
  }
  return 0;
}
