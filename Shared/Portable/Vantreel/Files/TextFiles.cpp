/*
 * Turns the bytes of a text file into checked UTF-8. The path overload of ReadTextFile gathers the
 * file chunk by chunk, lets DetectByteOrderMark choose the label and drop the mark on the first
 * chunk, and converts only when all the bytes are together, so a character split between two
 * chunks does no harm. The location overload opens the file and delegates to it; TextFromBytes
 * copies labelled bytes without converting them.
 */
#include "Shared/Portable/Vantreel/Files/TextFiles.h"

#include <cstring>
#include <memory>

#include "Shared/Portable/Vantreel/Files/FileReadingLoop.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Text/ICUConverter.h"
#include "Shared/Portable/Vantreel/Text/Transcoding.h"

namespace {

constexpr std::size_t kReadTextChunkBytes = 65'568;

struct ByteOrderMark {
  UText<UTF8> bytes;
  UText<UTF8> label;
};

// UTF-32LE must stand before UTF-16LE, whose two-byte mark is the start of its own. The explicit
// lengths keep the zero bytes, at which a length taken from a C string would stop.
const ByteOrderMark kMarks[] = {
    {UText<UTF8>(std::string_view("\xEF\xBB\xBF", 3)), "UTF-8"},
    {UText<UTF8>(std::string_view("\xFF\xFE\x00\x00", 4)), "UTF-32LE"},
    {UText<UTF8>(std::string_view("\x00\x00\xFE\xFF", 4)), "UTF-32BE"},
    {UText<UTF8>(std::string_view("\xFF\xFE", 2)), "UTF-16LE"},
    {UText<UTF8>(std::string_view("\xFE\xFF", 2)), "UTF-16BE"},
};

}  // namespace

LabelledText DetectByteOrderMark(const char* begin, const char* end, UText<UTF8> defaultLabel) {
  const std::size_t length = end > begin ? static_cast<std::size_t>(end - begin) : 0;
  for (const ByteOrderMark& mark : kMarks) {
    if (length >= mark.bytes.Length() &&
        std::memcmp(begin, mark.bytes.begin(), mark.bytes.Length()) == 0) {
      return LabelledText{IANANamedTextEncoding(mark.label),
                          UText<UTF8>(begin + mark.bytes.Length(), end)};
    }
  }
  return LabelledText{IANANamedTextEncoding(defaultLabel), UText<UTF8>(begin, end)};
}

TranscodedText TextFromBytes(const LabelledText& text) {
  return TextFromBytes(text.label.Text(), text.text);
}

TranscodedText TextFromBytes(UText<UTF8> label, UText<UTF8> bytes) {
  TranscodedText copy;
  copy.Allocate(label, bytes.Length(), 64);
  // An empty range may be null, which memcpy does not accept even for zero bytes.
  if (!bytes.IsEmpty()) {
    std::memcpy(copy.begin(), bytes.begin(), bytes.Length());
  }
  return copy;
}

CopiedUString<UTF8> ReadTextFile(const FileLocation& location, UText<UTF8> defaultLabel) {
  WindowsPlatform::FileReadingPath path(location, false);
  CopiedUString<UTF8> text = ReadTextFile(path, defaultLabel);
  path.Close();
  return text;
}

CopiedUString<UTF8> ReadTextFile(WindowsPlatform::FileReadingPath& path, UText<UTF8> defaultLabel) {
  const std::uint64_t size = path.Size();
  // Returns before the converter is opened, so a bad default label goes unnoticed for an empty
  // file.
  if (size == 0) {
    return CopiedUString<UTF8>();
  }
  const std::unique_ptr<char[]> buffer(new char[kReadTextChunkBytes]);
  IANANamedTextEncoding label;
  AutoUString<UTF8> bytes;
  bool first = true;
  for (FileReadingLoop loop(buffer.get(), buffer.get() + kReadTextChunkBytes, path, 0, size);
       loop.HasMore(); loop.Advance()) {
    UText<UTF8> chunk = loop.Chunk();
    // Only the first bytes of the file can be a mark; the same bytes in a later chunk are content.
    if (first) {
      first = false;
      const LabelledText marked = DetectByteOrderMark(chunk.begin(), chunk.end(), defaultLabel);
      label = marked.label;
      chunk = marked.text;
      bytes.Allocate(0, static_cast<std::size_t>(size));
    }
    bytes.AppendText(chunk);
  }
  ICUConverter converter(label.Text(), InvalidCharacterAction::SubstituteInvalidCharacter);
  if (converter.IsUTF8()) {
    // UTF-8 needs no conversion, but malformed input must still raise, so the bytes are checked
    // and then moved out.
    const CharacterSetResult checked = CheckUTF8(bytes);
    if (!checked.Succeeded()) {
      throw checked;
    }
    return CopiedUString<UTF8>(std::move(bytes));
  }
  AutoUString<UTF8> text;
  const CharacterSetResult result = converter.ToUTF8(bytes, text);
  if (!result.Succeeded()) {
    throw result;
  }
  return CopiedUString<UTF8>(std::move(text));
}
