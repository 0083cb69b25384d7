/*
 * Tests HiveDocument, which reads the text of a registry export, answers and edits keys and
 * values, and writes the text back. Most cases parse a text, look up or set values, serialize and
 * often parse again, because what was unreadable must stay so and what was set must survive.
 * Values are compared as a type number with raw bytes, text being UTF-16LE. Lookups ignore ASCII
 * case, while the written file keeps the first spelling.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Platform/HiveDocument.h"

namespace {

using namespace std::string_literals;

// The root that section headers must name; paths passed to the document leave it out, and a
// section under another root counts as unreadable.
constexpr const char* kHive = "HKEY_LOCAL_MACHINE";

// UTF-16LE bytes of an ASCII text.
std::string Units(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

HiveDocument Parse(const std::string& body) {
  return HiveDocument::Parse("Windows Registry Editor Version 5.00\n\n" + body, kHive);
}

// Copies the value out of the document, with nullopt for an absent one, so that a row can compare
// presence, type and bytes at once.
std::optional<HiveValue> Find(const HiveDocument& document, const char* path, const char* name) {
  const HiveValue* value = document.FindValue(UText<UTF8>(path), UText<UTF8>(name));
  return value != nullptr ? std::optional<HiveValue>(*value) : std::nullopt;
}

std::vector<std::string> Names(const std::vector<CopiedUString<UTF8>>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    out.push_back(name.Text().StdString());
  }
  return out;
}

struct ValueCase {
  const char* name;
  std::string line;  // one value line (or lines) in section [HKEY_LOCAL_MACHINE\K]
  // Empty for the unnamed value, which the file writes as @.
  const char* valueName;
  std::optional<HiveValue> expected;  // nullopt: the line is not read
};

// Numbers and text are expected with the low byte first: dword:0000000a gives 0a 00 00 00, and the
// euro sign U+20AC gives AC 20. Quoted text is expected without a terminating zero unit. A dword
// may have fewer than eight digits but not nine.
const ValueCase kValueCases[] = {
    {"TextWithEscapes", R"("a\"b"="x\\y\"z")", "a\"b", HiveValue{1, Units("x\\y\"z")}},
    {"OtherBackslashIsKept", R"("p"="C:\data")", "p", HiveValue{1, Units("C:\\data")}},
    {"EmptyText", R"("e"="")", "e", HiveValue{1, ""}},
    {"UnnamedValue", R"(@="d")", "", HiveValue{1, Units("d")}},
    {"NonAsciiText", "\"n\"=\"\xC3\xA9\xE2\x82\xAC\"", "n", HiveValue{1, "\xE9\x00\xAC\x20"s}},
    {"DWord", "\"d\"=dword:0000000a", "d", HiveValue{4, "\x0a\0\0\0"s}},
    {"DWordShortAndUpperCase", "\"d\"=DWORD:FF", "d", HiveValue{4, "\xff\0\0\0"s}},
    {"QWordContinued", "\"q\"=hex(b):01,02,03,04,\\\n  05,06,07,08", "q",
     HiveValue{11, "\x01\x02\x03\x04\x05\x06\x07\x08"}},
    {"Binary", "\"b\"=hex:00,ff", "b", HiveValue{3, "\0\xff"s}},
    {"EmptyBinary", "\"b\"=hex:", "b", HiveValue{3, ""}},
    {"ExpandString", "\"x\"=hex(2):25,00,00,00", "x", HiveValue{2, "%\0\0\0"s}},
    {"OtherType", "\"m\"=hex(7):61,00,00,00,00,00", "m", HiveValue{7, "a\0\0\0\0\0"s}},
    {"BlanksAroundEquals", "\"s\" = \"v\"", "s", HiveValue{1, Units("v")}},
    {"DWordTooLong", "\"d\"=dword:123456789", "d", std::nullopt},
    {"Deletion", "\"d\"=-", "d", std::nullopt},
    {"HexByteTooLong", "\"b\"=hex:100", "b", std::nullopt},
    {"NoClosingQuote", R"("s"="abc)", "s", std::nullopt},
    {"TextAfterClosingQuote", R"("s"="abc" x)", "s", std::nullopt},
    {"InvalidUTF8", "\"s\"=\"\xC3\"", "s", std::nullopt},
    {"ContinuationAtEndOfFile", "\"b\"=hex:01,\\", "b", std::nullopt},
};

TEST(HiveDocumentTest, ReadsEachValueForm) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.name);
    const HiveDocument document = Parse("[HKEY_LOCAL_MACHINE\\K]\n" + c.line + "\n");
    EXPECT_EQ(Find(document, "K", c.valueName), c.expected);
    // A value that is not read must also be listed as unreadable, and one that is read must leave
    // the list empty.
    EXPECT_EQ(document.UnreadableLines().empty(), c.expected.has_value());
  }
}

// Every value's bytes survive a write and a new read, whatever the bytes; text-like REG_SZ stays
// readable text in the file.
TEST(HiveDocumentTest, EveryValueSurvivesAWriteAndARead) {
  // Several REG_SZ entries hold what a quoted line could not give back exactly: a zero unit, an
  // odd byte count, a line break, half a surrogate pair. The dword of three bytes likewise does
  // not fit the dword form.
  const std::vector<std::pair<std::string, HiveValue>> values = {
      {"text", {1, Units("plain \"quoted\" \\ text")}},
      {"withNul", {1, Units("ab") + "\0\0"s + Units("cd")}},
      {"terminated", {1, Units("ab") + "\0\0"s}},
      {"oddLength", {1, "abc"}},
      {"lineBreak", {1, Units("a\nb")}},
      {"loneSurrogate", {1, "\x00\xd8"s}},
      {"dwordOfThree", {4, "abc"}},
      {"long", {3, std::string(300, '\x5a')}},
      {"bigType", {0x12345, "x"}},
      {"", {4, "\1\2\3\4"}},
  };
  HiveDocument document;
  for (const auto& [name, value] : values) {
    ASSERT_EQ(document.SetValue("Software\\A", UText<UTF8>(name), value), 0u);
  }
  const std::string text = document.Serialize(kHive);
  const HiveDocument again = HiveDocument::Parse(text, kHive);
  EXPECT_TRUE(again.UnreadableLines().empty());
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    // Looked up in another case than the path was set with, so this also checks case-insensitive
    // keys after a read.
    EXPECT_EQ(Find(again, "SOFTWARE\\a", name.c_str()), value);
  }
  EXPECT_NE(text.find("\"text\"=\"plain \\\"quoted\\\" \\\\ text\"\n"), std::string::npos);
  // The bytes 01 02 03 04 are one little-endian number, 0x04030201, and the empty name is written
  // as @.
  EXPECT_NE(text.find("@=dword:04030201\n"), std::string::npos);
  // The zero unit between "ab" and "cd" forces the hex form, with type 1 kept in the parentheses.
  EXPECT_NE(text.find("\"withNul\"=hex(1):61,00,62,00,00,00,63,00,64,00\n"), std::string::npos);
  EXPECT_NE(text.find("\"bigType\"=hex(12345):78\n"), std::string::npos);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The value of 300 bytes would need some 900 characters on one line, so it has to be continued
    // over several.
    EXPECT_LE(line.size(), 80u) << line;
  }
  // Writing what was just read changes nothing, so repeated loads and saves do not make the file
  // drift.
  EXPECT_EQ(again.Serialize(kHive), text);
}

// The form of an export from a Windows machine: UTF-16LE with a byte-order mark, CR LF, names in
// another case, a value continued on a second line, a comment.
TEST(HiveDocumentTest, ReadsAWindowsExport) {
  const std::string exported =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvok]\r\n"
      "; made on the server\r\n"
      "\"Count\"=dword:00000010\r\n"
      "\"Big\"=hex(b):01,00,00,00,\\\r\n  00,00,00,00\r\n"
      "\"Path\"=hex(2):25,00,00,00\r\n"
      "\"Name\"=\"caf\xC3\xA9\"\r\n";
  // The byte-order mark FF FE announces little-endian units, so the loop below appends the low
  // byte of each unit first.
  std::string bytes = "\xFF\xFE";
  const CopiedUString<UTF16> units{UText<UTF8>(exported)};
  for (char16_t unit : units.Text()) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  const HiveDocument document = HiveDocument::Parse(bytes, kHive);
  EXPECT_TRUE(document.UnreadableLines().empty());
  // The digits after dword: are hexadecimal, so 00000010 is 16, the byte 0x10.
  EXPECT_EQ(Find(document, "software\\TARVOK", "count"), (HiveValue{4, "\x10\0\0\0"s}));
  EXPECT_EQ(Find(document, "Software\\Tarvok", "BIG"), (HiveValue{11, "\1\0\0\0\0\0\0\0"s}));
  EXPECT_EQ(Find(document, "Software\\Tarvok", "path"), (HiveValue{2, "%\0\0\0"s}));
  EXPECT_EQ(Find(document, "Software\\Tarvok", "name"), (HiveValue{1, "c\0a\0f\0\xE9\0"s}));
  // Written back in UTF-8 with LF, with the spelling of the file.
  const std::string text = document.Serialize(kHive);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvok]\n; made on the server\n"),
            std::string::npos);
}

// Admin lines stay where they were, byte for byte, and count as absent; each unreadable line is
// listed by its number.
TEST(HiveDocumentTest, KeepsCommentsAndUnreadableLinesInPlace) {
  const std::string body =
      "; top comment\n"
      "\"orphan\"=\"v\"\n"             // line 4: a value before any section
      "[HKEY_LOCAL_MACHINE\\A]\n"      // 5
      "\"one\"=\"1\"\n"                // 6
      "  ; indented comment\n"         // 7
      "\"broken\"=dword:xyz\n"         // 8
      "\"two\"=\"2\"\n"                // 9
      "[-HKEY_LOCAL_MACHINE\\Gone]\n"  // 10
      "\"hidden\"=\"h\"\n"             // 11
      "[HKEY_CURRENT_USER\\Other]\n"   // 12
      "[HKEY_LOCAL_MACHINE\\B]\n"      // 13
      "\"bin\"=hex:01,zz,\\\n  03\n"   // 14-15
      "\"three\"=\"3\"\n";             // 16
  HiveDocument document = Parse(body);
  EXPECT_EQ(document.UnreadableLines(), (std::vector<std::uint32_t>{4, 8, 10, 12, 14}));
  EXPECT_FALSE(Find(document, "A", "broken"));
  EXPECT_FALSE(Find(document, "Gone", "hidden"));
  EXPECT_FALSE(document.HasKey("Gone"));
  EXPECT_FALSE(document.HasKey("Other"));
  // Replacing a value keeps its place in the section, while a new one goes after the section's
  // last line.
  ASSERT_EQ(document.SetValue("A", "one", HiveValue{1, Units("uno")}), 0u);
  ASSERT_EQ(document.SetValue("A", "new", HiveValue{1, Units("n")}), 0u);
  // Blank lines are not kept as they were: one is written before each section and one at the end,
  // and the one after the first line is gone.
  EXPECT_EQ(document.Serialize(kHive),
            "Windows Registry Editor Version 5.00\n"
            "; top comment\n"
            "\"orphan\"=\"v\"\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\A]\n"
            "\"one\"=\"uno\"\n"
            "  ; indented comment\n"
            "\"broken\"=dword:xyz\n"
            "\"two\"=\"2\"\n"
            "\"new\"=\"n\"\n"
            "\n"
            "[-HKEY_LOCAL_MACHINE\\Gone]\n"
            "\"hidden\"=\"h\"\n"
            "\n"
            "[HKEY_CURRENT_USER\\Other]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\B]\n"
            "\"bin\"=hex:01,zz,\\\n  03\n"
            "\"three\"=\"3\"\n"
            "\n");
}

// The reader drops one CR before LF, so a line that ended in CR CR LF is kept ending in CR; written
// back with LF alone, the next read would take it as a live section or value. Found by fuzzing.
TEST(HiveDocumentTest, ALineKeptForACarriageReturnStaysUnreadableAfterAWrite) {
  // The extra CR stands on the header, on the value, and on both with a line of its own besides.
  // With the header unreadable, the value below it does not belong to K either.
  const std::string files[] = {
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\r\r\n\"a\"=\"b\"\n",
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"b\"\r\r\n",
      "Windows Registry Editor Version 5.00\n\r\r\n[HKEY_LOCAL_MACHINE\\K]\r\r\n\"a\"=\"b\"\r\r\n",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    HiveDocument document = HiveDocument::Parse(file, kHive);
    ASSERT_FALSE(Find(document, "K", "a"));
    // Adds a readable section, so that the kept lines are written next to live ones.
    ASSERT_EQ(document.SetValue("Other", "x", HiveValue{4, "\x01\0\0\0"s}), 0u);
    const std::string written = document.Serialize(kHive);
    const HiveDocument reread = HiveDocument::Parse(written, kHive);
    EXPECT_FALSE(Find(reread, "K", "a"));
    EXPECT_EQ(reread.UnreadableLines().size(), document.UnreadableLines().size());
    EXPECT_EQ(reread.Serialize(kHive), written);
  }
}

// A hex list that ends in "\" but whose next line could not continue it (a blank line, a header)
// is kept unreadable; written back, the line after it would continue it, making the kept line live
// (found by fuzzing) or swallowing a value set after it.
TEST(HiveDocumentTest, ALineKeptWithAnOpenContinuationContinuesNothingAfterAWrite) {
  // In the first text, dropping the blank line on writing would let "03" continue the list and
  // bring the unnamed value to life. In the second, "new" is written into K after the open line
  // and could be taken as its continuation.
  const std::string files[] = {
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n@=hex:01,02,\\\n  \n03\n",
      "Windows Registry Editor Version "
      "5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=hex:01,\\\n[HKEY_LOCAL_MACHINE\\L]\n",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    HiveDocument document = HiveDocument::Parse(file, kHive);
    // Counted before the change, because the new value must neither add an unreadable line nor
    // hide one.
    const std::size_t unreadable = document.UnreadableLines().size();
    ASSERT_EQ(document.SetValue("K", "new", HiveValue{4, "\x01\0\0\0"s}), 0u);
    const HiveDocument reread = HiveDocument::Parse(document.Serialize(kHive), kHive);
    EXPECT_FALSE(Find(reread, "K", ""));
    EXPECT_FALSE(Find(reread, "K", "a"));
    EXPECT_EQ(Find(reread, "K", "new"), (HiveValue{4, "\x01\0\0\0"s}));
    EXPECT_EQ(reread.UnreadableLines().size(), unreadable);
  }
}

TEST(HiveDocumentTest, AFileWithAWrongFirstLineIsNotUsable) {
  // An older export's first line, an empty file, and a byte-order mark followed by half a unit.
  for (const std::string& bytes :
       {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n"s, ""s, "\xFF\xFE\x41"s}) {
    HiveDocument document = HiveDocument::Parse(bytes, kHive);
    EXPECT_FALSE(document.IsUsable());
    EXPECT_EQ(document.UnreadableLines(), std::vector<std::uint32_t>{1});
    EXPECT_FALSE(document.HasKey("A"));
    EXPECT_FALSE(Find(document, "A", "v"));
    // An unusable document refuses changes with EIO instead of starting over with empty content.
    EXPECT_EQ(document.SetValue("A", "v", HiveValue{1, ""}), static_cast<std::uint32_t>(EIO));
  }
}

// The later value wins, but it stays under the first header and the first name: "NAME"="2" is
// written as "Name"="2", and the second section disappears.
TEST(HiveDocumentTest, DuplicateNamesMergeKeepingTheFirstSpelling) {
  HiveDocument document = Parse(
      "[HKEY_LOCAL_MACHINE\\Key]\n\"Name\"=\"1\"\n\n"
      "[HKEY_LOCAL_MACHINE\\KEY]\n\"NAME\"=\"2\"\n");
  EXPECT_EQ(Find(document, "key", "name"), (HiveValue{1, Units("2")}));
  EXPECT_EQ(
      document.Serialize(kHive),
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Key]\n\"Name\"=\"2\"\n\n");
}

// Subkeys come in ASCII-case-insensitive order, keys with only deeper sections exist, and a key
// with subkeys cannot be deleted.
TEST(HiveDocumentTest, EnumeratesCreatesAndDeletesKeys) {
  HiveDocument document = Parse(
      "[HKEY_LOCAL_MACHINE\\S\\beta]\n; about beta\n\"v\"=\"1\"\n\n"
      "[HKEY_LOCAL_MACHINE\\S\\Alpha\\Deep]\n\n"
      "[HKEY_LOCAL_MACHINE\\S\\b-x]\n\n"
      "[HKEY_LOCAL_MACHINE\\S\\Gamma]\n");
  // Case is ignored, so beta comes before Gamma, where plain byte order would put the capital
  // first; "-" sorts before "e", so b-x precedes beta.
  EXPECT_EQ(Names(document.Subkeys("s")),
            (std::vector<std::string>{"Alpha", "b-x", "beta", "Gamma"}));
  // The empty path stands for the root itself.
  EXPECT_EQ(Names(document.Subkeys("")), std::vector<std::string>{"S"});
  // Alpha has no section of its own and exists through Alpha\Deep. The two checks after it show
  // that neither the beginning of a name nor a trailing backslash finds a key.
  EXPECT_TRUE(document.HasKey("s\\alpha"));
  EXPECT_FALSE(document.HasKey("s\\alp"));
  EXPECT_FALSE(document.HasKey("S\\"));
  EXPECT_EQ(document.DeleteKey("S\\Alpha"), static_cast<std::uint32_t>(EACCES));
  // The root is refused like a key that has subkeys.
  EXPECT_EQ(document.DeleteKey(""), static_cast<std::uint32_t>(EACCES));
  EXPECT_EQ(document.DeleteKey("S\\Missing"), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(document.DeleteValue("S\\Gamma", "v"), static_cast<std::uint32_t>(ENOENT));
  // An empty path component is refused, and so is a value name with a line break, which would
  // split its line in the file.
  EXPECT_EQ(document.SetValue("S\\\\x", "v", HiveValue{}), static_cast<std::uint32_t>(EINVAL));
  EXPECT_EQ(document.SetValue("S\\x", "a\nb", HiveValue{}), static_cast<std::uint32_t>(EINVAL));
  // Starts as the opposite of the expected answer, so the check fails if CreateKey leaves it unset
  // for an existing key.
  bool created = true;
  EXPECT_EQ(document.CreateKey("s\\ALPHA", created), 0u);
  EXPECT_FALSE(created);
  EXPECT_EQ(document.CreateKey("S\\New", created), 0u);
  EXPECT_TRUE(created);
  EXPECT_EQ(document.DeleteKey("S\\BETA"), 0u);
  EXPECT_FALSE(document.HasKey("S\\beta"));
  EXPECT_EQ(Names(document.Subkeys("S")),
            (std::vector<std::string>{"Alpha", "b-x", "Gamma", "New"}));
  const std::string text = document.Serialize(kHive);
  // The comment of the deleted first section outlives it and moves up below the file's first line,
  // while the key's value goes with the key.
  EXPECT_NE(text.find("Version 5.00\n; about beta\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"v\"="), std::string::npos);
}

}  // namespace
