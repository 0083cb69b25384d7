#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// One registry value: its type (1 REG_SZ, 3 REG_BINARY, 4 REG_DWORD, 11 REG_QWORD, any other number
// as stored) and its exact bytes. A REG_SZ holds UTF-16LE code units, with or without a NUL.
struct HiveValue {
  std::uint32_t type = 0;
  std::string bytes;
  bool operator==(const HiveValue&) const = default;
};

// The parsed text of one hive file, in the format of a registry export: the first line
// "Windows Registry Editor Version 5.00", then "[<hive>\<key path>]" sections, each followed by its
// values as "name"=data lines ("@" names the unnamed value): "text" (REG_SZ, "\\" and "\""
// escaped), dword:0000000a, hex: (REG_BINARY) and hex(N): for any other type N, whose
// comma-separated byte lists may continue on further lines after a trailing "\". Reading takes
// UTF-16LE with its byte-order mark, or UTF-8 with or without one, and CR LF or LF line ends. Key
// paths and value names are found ignoring ASCII case; a key keeps the spelling of its first
// section, a value that of its first line. A key exists when it has a section or any key below it
// has one; the hive's root (the empty path) always exists. Admin edits survive: comment lines (";")
// and lines that cannot be read stay in place and are written back unchanged, and count as absent.
// A line that cannot be read is listed by number; a section header that cannot be read (another
// hive, a deletion "[-...]") keeps every line up to the next header as it is. Blank lines are not
// kept: the writer puts one after the first line and one after each section. A file whose first
// line is wrong is not usable: it shows no keys, and the store above never writes over it. Writing
// gives UTF-8 with LF (CR LF after a kept line that ends in CR, and a blank line after one that
// ends in "\", so that it reads back as it was, unreadable still). A REG_SZ whose bytes are UTF-16
// without NUL, CR or LF is written in "text" form, any other as hex(1):, so every value's bytes
// survive a round trip; a REG_DWORD of 4 bytes is written as dword:, others as hex lists, wrapped
// at 80 columns. Ownership: a value; copies are independent. Threads: one thread at a time.
class HiveDocument {
 public:
  // The first line of every hive file.
  static constexpr std::string_view kFirstLine = "Windows Registry Editor Version 5.00";

  // An empty, usable hive (the state of a missing file).
  HiveDocument() = default;
  // Reads the bytes of a file of the hive named `hiveName` ("HKEY_LOCAL_MACHINE"), the name every
  // section header starts with. Never raises for the file's content.
  static HiveDocument Parse(std::string_view fileBytes, UText<UTF8> hiveName);
  // The file's text (see above).
  std::string Serialize(UText<UTF8> hiveName) const;
  // The data of a value as a line of the file holds it after the "=", on one line: "53303",
  // dword:0000d037, hex:37,d0 or hex(b):... (for a message that names a stored value).
  static std::string DataText(const HiveValue& value);

  // False when the file's first line was wrong.
  bool IsUsable() const noexcept { return usable_; }
  // The numbers (counting from 1) of the lines that could not be read, in order; for an unusable
  // file, line 1.
  const std::vector<std::uint32_t>& UnreadableLines() const noexcept { return unreadableLines_; }

  // True for a key path of one or more non-empty components separated by "\" (or the empty path of
  // the root) without NUL, CR or LF; only such paths are found or created.
  static bool IsValidKeyPath(UText<UTF8> path) noexcept;
  // True for a value name without NUL, CR or LF.
  static bool IsValidValueName(UText<UTF8> name) noexcept;

  bool HasKey(UText<UTF8> path) const;
  // The value, or null when the key or the value does not exist. Valid until the next change.
  const HiveValue* FindValue(UText<UTF8> path, UText<UTF8> name) const;
  // The names of the direct subkeys of the key, in ASCII-case-insensitive order.
  std::vector<CopiedUString<UTF8>> Subkeys(UText<UTF8> path) const;
  // The names of the key's values as spelled, in the order of the file.
  std::vector<CopiedUString<UTF8>> ValueNames(UText<UTF8> path) const;

  // Changes. Each returns 0 or the errno of its failure and changes nothing when it fails. A key
  // path or value name that is not valid gives EINVAL.
  // Creates the key (a section at the end of the file) unless it exists; `created` tells which.
  std::uint32_t CreateKey(UText<UTF8> path, bool& created);
  // Sets the value, creating its key when missing.
  std::uint32_t SetValue(UText<UTF8> path, UText<UTF8> name, const HiveValue& value);
  // ENOENT when the key or the value does not exist.
  std::uint32_t DeleteValue(UText<UTF8> path, UText<UTF8> name);
  // Removes the key with its values; ENOENT when it does not exist, EACCES for the root or a key
  // that has subkeys. The comments and unread lines of its section move to the section before it.
  std::uint32_t DeleteKey(UText<UTF8> path);

 private:
  struct Entry {
    // A kept line (or the lines of one value that could not be read) when not empty; else a value.
    std::vector<std::string> keptLines;
    std::string name;
    HiveValue value;
  };
  enum class SectionKind { kPreamble, kKey, kKept };
  struct Section {
    SectionKind kind = SectionKind::kKey;
    std::string path;        // kKey: the key path as first spelled
    std::string headerLine;  // kKept: the header line as read
    std::vector<Entry> entries;
  };

  class Parser;

  Section* FindSection(std::string_view foldedPath);
  const Section* FindSection(std::string_view foldedPath) const;
  Section& SectionForWrite(UText<UTF8> path);
  void RebuildIndex();

  bool usable_ = true;
  std::vector<std::uint32_t> unreadableLines_;
  // sections_[0] is the preamble: the lines between the first line and the first section.
  std::vector<Section> sections_{Section{SectionKind::kPreamble, {}, {}, {}}};
  // The kKey sections by ASCII-lower-cased path.
  std::map<std::string, std::size_t, std::less<>> index_;
};
