/*
 * Turns the text of a registry export into an ordered list of sections and back, so that keys and
 * values can be changed while comments and unread lines survive. Parse runs a Parser over the
 * bytes: they are decoded to UTF-8, split into lines, and each line joins the current section or
 * starts one. Lookups and changes then go through index_, which maps a lower-cased key path to a
 * position in sections_, so the two must be kept in step. Serialize walks sections_ in order and
 * formats values so that ParseData reads back the same type and bytes.
 */
#include "Shared/Portable/Vantreel/Platform/HiveDocument.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/TextConversion.h"
#include "Shared/Portable/Vantreel/Text/WindowsCharacterSetResult.h"

namespace {

// Hex lists are wrapped so that no line, its trailing "\" included, is longer than this.
constexpr std::size_t kLineLimit = 80;

std::string_view View(UText<UTF8> text) { return text.View(); }

// Works char by char, so the result has as many bytes as the text. Subkeys relies on this when it
// uses offsets in a folded path to cut the spelled one.
std::string Fold(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    c = AsciiLowerCase(c);
  }
  return folded;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  return text;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// `lowerPrefix` must already be lower case, because only `text` is folded: "HEX:0a" starts with
// "hex:", but a prefix "HEX:" would match nothing.
bool StartsWithFolded(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (AsciiLowerCase(text[i]) != lowerPrefix[i]) {
      return false;
    }
  }
  return true;
}

bool IsHexDigit(char c) { return HexDigitCharacters().Contains(c); }

// 1 to 8 hex digits and nothing else.
bool ParseHex32(std::string_view digits, std::uint32_t& value) {
  // Eight digits fill 32 bits exactly, so the shift below never pushes a digit out.
  if (digits.empty() || digits.size() > 8) {
    return false;
  }
  std::uint32_t result = 0;
  for (char c : digits) {
    if (!IsHexDigit(c)) {
      return false;
    }
    // "d037" grows as 0xd, 0xd0, 0xd03, 0xd037.
    result = result << 4 | HexDigitValue(c);
  }
  value = result;
  return true;
}

// "aa,bb, cc": tokens of one or two hex digits, blanks around them; a trailing comma and an empty
// list are accepted.
bool ParseHexList(std::string_view list, std::string& bytes) {
  list = TrimRight(TrimLeft(list));
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view token = TrimRight(TrimLeft(list.substr(0, comma)));
    std::uint32_t byte = 0;
    // An empty token fails in ParseHex32, so "aa,,bb" is refused. After "aa," the rest is empty
    // and the loop ends before another token is read.
    if (token.size() > 2 || !ParseHex32(token, byte)) {
      return false;
    }
    bytes += static_cast<char>(byte);
    if (comma == std::string_view::npos) {
      break;
    }
    list = TrimLeft(list.substr(comma + 1));
  }
  return true;
}

// A quoted text at the front of `text` with "\\" and "\"" unescaped (any other backslash is kept);
// `text` is advanced past the closing quote.
bool ReadQuoted(std::string_view& text, std::string& out) {
  // `out` is appended to, not replaced, so callers pass it in empty. On failure it may hold part
  // of the text, while `text` is unchanged.
  if (text.empty() || text.front() != '"') {
    return false;
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // ++i consumes both characters of the pair, so an escaped quote does not end the text: "a\"b"
    // gives a"b.
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
      out += text[++i];
    } else if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    } else {
      out += c;
    }
  }
  return false;
}

// Escapes exactly the two characters that ReadQuoted unescapes, so reading the result gives the
// text back: C:\a becomes "C:\\a".
std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The name part of a value line ("name" or @) and what follows its "=".
bool SplitNameAndData(std::string_view line, std::string& name, std::string_view& data) {
  line = TrimLeft(line);
  // For @ the name stays as it was passed in, so it must be empty on entry. A quoted empty name
  // gives the same result, and FormatValue writes both as @.
  if (!line.empty() && line.front() == '@') {
    line.remove_prefix(1);
  } else if (!ReadQuoted(line, name)) {
    return false;
  }
  line = TrimLeft(line);
  if (line.empty() || line.front() != '=') {
    return false;
  }
  data = TrimLeft(line.substr(1));
  return HiveDocument::IsValidValueName(UText<UTF8>(name));
}

// Low byte first, and no NUL is added: "A" becomes 41 00.
std::string Utf16Bytes(UText<UTF16> units) {
  std::string bytes;
  bytes.reserve(units.Length() * 2);
  for (char16_t unit : units) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

bool ParseData(std::string_view data, HiveValue& value) {
  if (!data.empty() && data.front() == '"') {
    std::string text;
    // Only blanks may follow the closing quote. Anything else makes the line unreadable, so it is
    // kept whole instead of losing its tail at the next write.
    if (!ReadQuoted(data, text) || !TrimRight(data).empty()) {
      return false;
    }
    // A failed conversion arrives as an exception; turning it into false lets one bad line be kept
    // instead of ending the whole parse.
    try {
      value = {kRegistryString, Utf16Bytes(TranscodeU8ToU16(UText<UTF8>(text)))};
    } catch (const WindowsCharacterSetResult&) {
      return false;
    }
    return true;
  }
  data = TrimRight(data);
  if (StartsWithFolded(data, "dword:")) {
    std::uint32_t number = 0;
    if (!ParseHex32(data.substr(6), number)) {
      return false;
    }
    // The digits are the number, the bytes its little-endian storage: dword:0000000a becomes 0a 00
    // 00 00.
    std::string bytes(4, '\0');
    WriteLittleEndian32(MutableByteRange(bytes.data(), bytes.data() + bytes.size()), number);
    value = {kRegistryDWord, std::move(bytes)};
    return true;
  }
  std::uint32_t type = kRegistryBinary;
  if (StartsWithFolded(data, "hex:")) {
    data.remove_prefix(4);
  } else if (StartsWithFolded(data, "hex(")) {
    // The type is itself hex. In "hex(b):37,d0" `close` is 5, so the one digit at offset 4 gives
    // type 11, and removing 7 characters leaves "37,d0". "hex():" is refused because ParseHex32
    // wants at least one digit.
    const std::size_t close = data.find("):");
    if (close == std::string_view::npos || !ParseHex32(data.substr(4, close - 4), type)) {
      return false;
    }
    data.remove_prefix(close + 2);
  } else {
    return false;
  }
  std::string bytes;
  if (!ParseHexList(data, bytes)) {
    return false;
  }
  value = {type, std::move(bytes)};
  return true;
}

// The code units of UTF-16LE bytes; an odd last byte is left out.
std::u16string UnitsOfUTF16LE(std::string_view bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Without the casts to unsigned char, a byte of 0x80 or more would be sign-extended where char
    // is signed, and would set bits of the other half.
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  return units;
}

// The UTF-8 text of the units; false for an unpaired surrogate.
bool StrictUTF8Of(std::u16string_view units, std::string& text) {
  try {
    text = TranscodeU16ToU8(UText<UTF16>(units)).Text().StdString();
  } catch (const WindowsCharacterSetResult&) {
    return false;
  }
  return true;
}

// The UTF-8 text of REG_SZ bytes that the "text" form can hold.
bool TextFormOf(const std::string& bytes, std::string& text) {
  if (bytes.size() % 2 != 0) {
    return false;
  }
  const std::u16string units = UnitsOfUTF16LE(bytes);
  // None of these three units can stand in a quoted text on one line, so a string stored with its
  // closing NUL goes to the hex form.
  return units.find_first_of(std::u16string_view(u"\0\r\n", 3)) == std::u16string::npos &&
         StrictUTF8Of(units, text);
}

void AppendHexByte(std::string& out, unsigned char byte) {
  out += HexDigitCharacter(byte >> 4);
  out += HexDigitCharacter(byte & 0xF);
}

// The data of a value line, after its "=". Hex lists are wrapped when `lineLength` (the length of
// the line before the data) is given, else kept on one line.
std::string FormatData(const HiveValue& value, std::optional<std::size_t> lineLength) {
  std::string text;
  // A string that TextFormOf refuses falls through to hex(1): below, which holds any bytes
  // exactly.
  if (value.type == kRegistryString && TextFormOf(value.bytes, text)) {
    return Quote(text);
  }
  std::string data;
  if (value.type == kRegistryDWord && value.bytes.size() == 4) {
    data = "dword:";
    // The stored bytes are little-endian, so the last one is written first: 37 d0 00 00 gives
    // 0000d037.
    for (int i = 3; i >= 0; --i) {
      AppendHexByte(data, static_cast<unsigned char>(value.bytes[i]));
    }
    return data;
  }
  if (value.type == kRegistryBinary) {
    data = "hex:";
  } else {
    data = "hex(";
    bool digits = false;
    // Writes the type without leading zeros: 11 gives "b" and 16 gives "10". The test for shift 0
    // makes type 0 come out as "0" instead of as no digit at all.
    for (int shift = 28; shift >= 0; shift -= 4) {
      const unsigned digit = value.type >> shift & 0xF;
      if (digit != 0 || digits || shift == 0) {
        data += HexDigitCharacter(digit);
        digits = true;
      }
    }
    data += "):";
  }
  // Where the current line began, counted so that the line before the data is included.
  std::size_t lineStart = 0;
  // Example for a value named a: "a"= counts 4 and hex: 4 more. Each byte with its comma takes 3,
  // so after 23 bytes the line is 77 long, 77 + 4 is over 80, and the "\" is added as character
  // 78. A continued line starts at 2 and takes 25 bytes.
  const std::size_t before = lineLength.value_or(0);
  for (std::size_t i = 0; i < value.bytes.size(); ++i) {
    // "xx," and the "\" that may follow must fit.
    if (lineLength && before + data.size() - lineStart + 4 > kLineLimit) {
      data += "\\\n  ";
      // The two blanks of the indent belong to the new line, so its start is set two back;
      // otherwise each continued line would be counted two short.
      lineStart = before + data.size() - 2;
    }
    AppendHexByte(data, static_cast<unsigned char>(value.bytes[i]));
    if (i + 1 < value.bytes.size()) {
      data += ',';
    }
  }
  return data;
}

std::string FormatValue(const std::string& name, const HiveValue& value) {
  std::string line = name.empty() ? "@" : Quote(name);
  line += '=';
  return line + FormatData(value, line.size());
}

// The file's text as UTF-8: a UTF-16LE file (byte-order mark FF FE) is converted, a UTF-8
// byte-order mark dropped. False for UTF-16 that does not convert.
bool DecodeFileText(std::string_view bytes, std::string& text) {
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    bytes.remove_prefix(2);
    // UnitsOfUTF16LE would silently drop an odd last byte, so the size is checked before it is
    // called.
    return bytes.size() % 2 == 0 && StrictUTF8Of(UnitsOfUTF16LE(bytes), text);
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
  }
  text = std::string(bytes);
  return true;
}

// Writes a kept line as it was read: the reader drops one CR before each LF, so a line that still
// ends in CR gets that CR back and stays the line it was (an unreadable line stays unreadable).
void WriteKeptLine(std::string& out, const std::string& line) {
  out += line;
  if (!line.empty() && line.back() == '\r') {
    out += '\r';
  }
  out += '\n';
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line end starts no further line: "a\n" gives one line, "a\n\n" two. Empty text gives
  // none, which is why Run tests for that before it looks at the first line.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) {
      end = text.size();
    }
    // `end > start` keeps an empty line from looking at the byte before it, which at the start of
    // the text does not exist.
    if (end > start && text[end - 1] == '\r') {
      --end;
    }
    lines.emplace_back(text, start, end - start);
    start = next;
  }
  return lines;
}

}  // namespace

std::string HiveDocument::DataText(const HiveValue& value) {
  return FormatData(value, std::nullopt);
}

bool HiveDocument::IsValidValueName(UText<UTF8> name) noexcept {
  // The length 3 is given because the literal begins with NUL and would otherwise count as empty.
  // A CR or LF inside a name would break the one-line form that Serialize writes.
  return View(name).find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool HiveDocument::IsValidKeyPath(UText<UTF8> path) noexcept {
  const std::string_view text = View(path);
  if (text.empty()) {
    return true;
  }
  // A "\" at either end, or two in a row, would mean an empty component. HasKey and Subkeys take
  // what stands between backslashes as a key name and rely on there being none.
  if (!IsValidValueName(path) || text.front() == '\\' || text.back() == '\\') {
    return false;
  }
  return text.find("\\\\") == std::string_view::npos;
}

// Reads one file line by line into a document.
class HiveDocument::Parser {
 public:
  Parser(HiveDocument& document, UText<UTF8> hiveName)
      : document_(document), hiveName_(View(hiveName)) {}

  // While lines are read, repeated headers are found through seen_; index_ is filled once at the
  // end. An unusable file returns early with index_ empty.
  void Run(std::string_view fileBytes) {
    std::string text;
    if (!DecodeFileText(fileBytes, text)) {
      MarkUnusable();
      return;
    }
    lines_ = SplitLines(text);
    if (lines_.empty() || TrimRight(lines_[0]) != kFirstLine) {
      MarkUnusable();
      return;
    }
    current_ = 0;
    for (std::size_t i = 1; i < lines_.size(); ++i) {
      // ReadLine returns the last line it consumed, so the loop's own step moves on to the first
      // line after a continued value.
      i = ReadLine(i);
    }
    document_.RebuildIndex();
  }

 private:
  void MarkUnusable() {
    document_.usable_ = false;
    document_.unreadableLines_ = {1};
  }

  // Looked up afresh each time, because adding to sections_ may move its elements and leave a
  // stored reference dangling.
  Section& Current() { return document_.sections_[current_]; }

  // `lines` must not be empty, since an entry without kept lines counts as a value. `report` is
  // false for comments and for lines under a kept header, which was itself listed already.
  void Keep(std::vector<std::string> lines, std::size_t firstIndex, bool report) {
    if (report) {
      document_.unreadableLines_.push_back(static_cast<std::uint32_t>(firstIndex + 1));
    }
    Current().entries.push_back(Entry{std::move(lines), {}, {}});
  }

  // Reads the line at `index` (and its continuation lines); returns the index of its last line.
  std::size_t ReadLine(std::size_t index) {
    const std::string& line = lines_[index];
    const std::string_view trimmed = TrimRight(TrimLeft(line));
    if (trimmed.empty()) {
      return index;
    }
    if (trimmed.front() == ';') {
      Keep({line}, index, false);
      return index;
    }
    if (trimmed.front() == '[') {
      StartSection(line, trimmed, index);
      return index;
    }
    // Tested after the "[" case, so that the next header can end a kept section.
    if (Current().kind == SectionKind::kKept) {
      Keep({line}, index, false);
      return index;
    }
    std::vector<std::string> physical{line};
    std::string logical(trimmed);
    std::string name;
    std::string_view data;
    // This first split only finds out whether the line holds a hex list, the one form that may
    // continue. `data` points into `logical` and must not be used once the loop has changed it.
    if (SplitNameAndData(logical, name, data) && StartsWithFolded(data, "hex")) {
      while (!logical.empty() && logical.back() == '\\' && index + 1 < lines_.size()) {
        const std::string_view next = TrimRight(TrimLeft(lines_[index + 1]));
        // A blank line, header or comment ends the list early. The "\" then stays in the data,
        // ParseHexList refuses it, and the lines read so far are kept as unreadable.
        if (next.empty() || next.front() == '[' || next.front() == ';') {
          break;
        }
        // The "\" gives way to the next line without its blanks: "hex:37,\" and "  d0" become
        // "hex:37,d0".
        logical.pop_back();
        logical += next;
        physical.push_back(lines_[++index]);
      }
    }
    const std::size_t firstIndex = index + 1 - physical.size();
    HiveValue value;
    // The first split may have filled the name, and ReadQuoted appends: without this, "a" would be
    // stored as "aa".
    name.clear();
    if (Current().kind == SectionKind::kPreamble || !SplitNameAndData(logical, name, data) ||
        !ParseData(data, value)) {
      Keep(std::move(physical), firstIndex, true);
      return index;
    }
    // A repeated name replaces the data in place, so the last data wins but the entry keeps its
    // position and first spelling.
    for (Entry& entry : Current().entries) {
      if (entry.keptLines.empty() &&
          TextEqualsIgnoringCase(UText<UTF8>(entry.name), UText<UTF8>(name))) {
        entry.value = std::move(value);
        return index;
      }
    }
    Current().entries.push_back(Entry{{}, std::move(name), std::move(value)});
    return index;
  }

  void StartSection(const std::string& line, std::string_view trimmed, std::size_t index) {
    std::string_view inner = trimmed.substr(1);
    bool readable = !inner.empty() && inner.back() == ']';
    if (readable) {
      inner.remove_suffix(1);
      // With the hive HKEY_LOCAL_MACHINE, "[HKEY_LOCAL_MACHINE\Software]" leaves "\Software" and
      // then "Software"; "[HKEY_LOCAL_MACHINE]" leaves the empty path of the root. A hive name
      // that merely begins the same way leaves a character other than "\" and is refused below.
      readable = StartsWithFolded(inner, Fold(hiveName_));
      inner.remove_prefix(readable ? hiveName_.size() : 0);
      if (readable && !inner.empty()) {
        readable = inner.front() == '\\' && inner.size() > 1;
        inner.remove_prefix(1);
      }
      readable = readable && IsValidKeyPath(UText<UTF8>(inner));
    }
    if (!readable) {
      document_.unreadableLines_.push_back(static_cast<std::uint32_t>(index + 1));
      // Kept sections do not enter seen_, so equal unreadable headers stay separate sections, each
      // with its own lines.
      document_.sections_.push_back(Section{SectionKind::kKept, {}, line, {}});
      current_ = document_.sections_.size() - 1;
      return;
    }
    const std::string folded = Fold(inner);
    // A repeated header makes the first section current again, so its lines are merged there and
    // each path has one section, as index_ expects.
    const auto existing = seen_.find(folded);
    if (existing != seen_.end()) {
      current_ = existing->second;
      return;
    }
    document_.sections_.push_back(Section{SectionKind::kKey, std::string(inner), {}, {}});
    current_ = document_.sections_.size() - 1;
    seen_.emplace(folded, current_);
  }

  HiveDocument& document_;
  std::string_view hiveName_;
  std::vector<std::string> lines_;
  std::size_t current_ = 0;
  std::map<std::string, std::size_t> seen_;
};

HiveDocument HiveDocument::Parse(std::string_view fileBytes, UText<UTF8> hiveName) {
  HiveDocument document;
  Parser(document, hiveName).Run(fileBytes);
  return document;
}

// Headers of readable keys get the name passed here, not the spelling in the file. It has to match
// the name later given to Parse, or those sections will be read as kept ones.
std::string HiveDocument::Serialize(UText<UTF8> hiveName) const {
  std::string out(kFirstLine);
  out += '\n';
  const auto writeEntries = [&out](const Section& section) {
    for (const Entry& entry : section.entries) {
      if (entry.keptLines.empty()) {
        out += FormatValue(entry.name, entry.value);
        out += '\n';
      }
      for (const std::string& line : entry.keptLines) {
        WriteKeptLine(out, line);
      }
      // A kept line that ends in "\" was not continued where it was read (a blank line or a
      // header came next); a blank line keeps whatever is written next from continuing it.
      if (!entry.keptLines.empty() && TrimRight(entry.keptLines.back()).ends_with('\\')) {
        out += '\n';
      }
    }
  };
  // The preamble has no header, so it is written apart and the loop starts at 1.
  writeEntries(sections_[0]);
  out += '\n';
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    const Section& section = sections_[i];
    if (section.kind == SectionKind::kKept) {
      WriteKeptLine(out, section.headerLine);
    } else {
      out += '[';
      out += View(hiveName);
      if (!section.path.empty()) {
        out += '\\';
        out += section.path;
      }
      out += "]\n";
    }
    writeEntries(section);
    out += '\n';
  }
  return out;
}

void HiveDocument::RebuildIndex() {
  index_.clear();
  // Only key sections are entered; the preamble and kept sections have no path, so no lookup or
  // change by path can reach them.
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    if (sections_[i].kind == SectionKind::kKey) {
      index_.emplace(Fold(sections_[i].path), i);
    }
  }
}

// `foldedPath` must come from Fold. The pointer holds only until a section is added or removed.
HiveDocument::Section* HiveDocument::FindSection(std::string_view foldedPath) {
  const auto found = index_.find(foldedPath);
  return found == index_.end() ? nullptr : &sections_[found->second];
}

const HiveDocument::Section* HiveDocument::FindSection(std::string_view foldedPath) const {
  const auto found = index_.find(foldedPath);
  return found == index_.end() ? nullptr : &sections_[found->second];
}

bool HiveDocument::HasKey(UText<UTF8> path) const {
  if (!usable_ || !IsValidKeyPath(path)) {
    return false;
  }
  if (path.IsEmpty()) {
    return true;
  }
  const std::string folded = Fold(View(path));
  if (index_.contains(folded)) {
    return true;
  }
  // The added "\" keeps "software2" from counting as a key below "software". lower_bound gives the
  // first path at or after the prefix, so testing that one entry is enough.
  const std::string prefix = folded + '\\';
  const auto below = index_.lower_bound(prefix);
  return below != index_.end() && below->first.starts_with(prefix);
}

const HiveValue* HiveDocument::FindValue(UText<UTF8> path, UText<UTF8> name) const {
  if (!usable_ || !IsValidKeyPath(path)) {
    return nullptr;
  }
  // The root, or a key known only through its subkeys, may have no section; the result is then
  // null although HasKey is true.
  const Section* section = FindSection(Fold(View(path)));
  if (section == nullptr) {
    return nullptr;
  }
  for (const Entry& entry : section->entries) {
    if (entry.keptLines.empty() && TextEqualsIgnoringCase(UText<UTF8>(entry.name), name)) {
      return &entry.value;
    }
  }
  return nullptr;
}

std::vector<CopiedUString<UTF8>> HiveDocument::ValueNames(UText<UTF8> path) const {
  std::vector<CopiedUString<UTF8>> names;
  if (!usable_ || !IsValidKeyPath(path)) {
    return names;
  }
  const Section* section = FindSection(Fold(View(path)));
  if (section == nullptr) {
    return names;
  }
  for (const Entry& entry : section->entries) {
    if (entry.keptLines.empty()) {
      names.emplace_back(UText<UTF8>(entry.name));
    }
  }
  return names;
}

std::vector<CopiedUString<UTF8>> HiveDocument::Subkeys(UText<UTF8> path) const {
  std::vector<CopiedUString<UTF8>> names;
  if (!HasKey(path)) {
    return names;
  }
  const std::string prefix = path.IsEmpty() ? std::string() : Fold(View(path)) + '\\';
  // One child can turn up several times and not in a row, since "vendor 2" sorts between "vendor"
  // and "vendor\a". The map keeps each name once and gives the order of the result.
  std::map<std::string, std::string_view> byFoldedName;
  // For the root the prefix is empty and the walk covers the whole index. The root's own section
  // then has an empty `rest` and is skipped below.
  for (auto it = index_.lower_bound(prefix); it != index_.end() && it->first.starts_with(prefix);
       ++it) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const std::size_t length = rest.find('\\');
    const std::string_view folded = rest.substr(0, length);
    if (!folded.empty()) {
      // The index holds only folded text, so the name is cut from the section's path at the same
      // offsets: past the 9 characters of "software\", "Software\Vendor\App" gives "Vendor".
      const std::string_view spelled =
          std::string_view(sections_[it->second].path).substr(prefix.size(), folded.size());
      byFoldedName.emplace(std::string(folded), spelled);
    }
  }
  names.reserve(byFoldedName.size());
  for (const auto& [folded, spelled] : byFoldedName) {
    names.emplace_back(UText<UTF8>(spelled));
  }
  return names;
}

// Checks nothing itself: callers test usable_ and the path first. The reference holds until
// sections_ changes again.
HiveDocument::Section& HiveDocument::SectionForWrite(UText<UTF8> path) {
  const std::string folded = Fold(View(path));
  if (Section* section = FindSection(folded)) {
    return *section;
  }
  // Adding at the end leaves the other positions in index_ right, so one new entry is enough and
  // no rebuild is needed.
  sections_.push_back(Section{SectionKind::kKey, std::string(View(path)), {}, {}});
  index_.emplace(folded, sections_.size() - 1);
  return sections_.back();
}

std::uint32_t HiveDocument::CreateKey(UText<UTF8> path, bool& created) {
  if (!usable_) {
    return EIO;
  }
  if (!IsValidKeyPath(path)) {
    return EINVAL;
  }
  // Set only after the checks, so it is untouched on an error. A key known only through its
  // subkeys counts as existing and gets no section here.
  created = !HasKey(path);
  if (created) {
    SectionForWrite(path);
  }
  return 0;
}

std::uint32_t HiveDocument::SetValue(UText<UTF8> path, UText<UTF8> name, const HiveValue& value) {
  if (!usable_) {
    return EIO;
  }
  if (!IsValidKeyPath(path) || !IsValidValueName(name)) {
    return EINVAL;
  }
  // Comes after all checks, so a refused call adds no key. Unlike CreateKey, it gives a section to
  // a key that had only subkeys, because the value needs a place.
  Section& section = SectionForWrite(path);
  for (Entry& entry : section.entries) {
    if (entry.keptLines.empty() && TextEqualsIgnoringCase(UText<UTF8>(entry.name), name)) {
      entry.value = value;
      return 0;
    }
  }
  section.entries.push_back(Entry{{}, std::string(View(name)), value});
  return 0;
}

std::uint32_t HiveDocument::DeleteValue(UText<UTF8> path, UText<UTF8> name) {
  if (!usable_) {
    return EIO;
  }
  if (!IsValidKeyPath(path) || !IsValidValueName(name)) {
    return EINVAL;
  }
  if (!HasKey(path)) {
    return ENOENT;
  }
  Section* section = FindSection(Fold(View(path)));
  if (section != nullptr) {
    for (auto it = section->entries.begin(); it != section->entries.end(); ++it) {
      if (it->keptLines.empty() && TextEqualsIgnoringCase(UText<UTF8>(it->name), name)) {
        // The section stays even when this was its last entry, so the key goes on existing without
        // values.
        section->entries.erase(it);
        return 0;
      }
    }
  }
  return ENOENT;
}

std::uint32_t HiveDocument::DeleteKey(UText<UTF8> path) {
  if (!usable_) {
    return EIO;
  }
  if (!IsValidKeyPath(path)) {
    return EINVAL;
  }
  if (!HasKey(path)) {
    return ENOENT;
  }
  if (path.IsEmpty() || !Subkeys(path).empty()) {
    return EACCES;
  }
  // The search cannot fail: the key exists, is not the root and has no subkeys, so only a section
  // of its own can have made it exist.
  const auto found = index_.find(Fold(View(path)));
  const std::size_t position = found->second;
  // Indexed positions start at 1, so there is a section before this one, if only the preamble.
  // Kept entries must move there before the erase below destroys them.
  std::vector<Entry>& before = sections_[position - 1].entries;
  for (Entry& entry : sections_[position].entries) {
    if (!entry.keptLines.empty()) {
      before.push_back(std::move(entry));
    }
  }
  sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(position));
  // The erase moved every later section down by one, so their positions in index_ are out of date
  // until this runs.
  RebuildIndex();
  return 0;
}
