/*
 * Tests the typed and raw reads and writes of registry values against hive files in a scratch
 * directory. One test starts from a file as Windows exports it and follows it through a write; the
 * others store values themselves, through the write functions or directly through the hive store
 * when they need exact bytes. Reads report success as a bool and take only their own type, so most
 * checks pair that result with the output variable. The last test reads the same hives through the
 * strict reader, which throws instead.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Platform/RegistryString.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using namespace std::string_literals;

constexpr RegistryRoot kMachine = RegistryRoot::kLocalMachine;

// The bytes of a text in UTF-16LE with a byte-order mark.
std::string Utf16File(const std::string& utf8) {
  // FF FE marks little-endian order, so the low byte of each unit goes first: U+00E9 becomes E9
  // 00.
  std::string bytes = "\xFF\xFE";
  const CopiedUString<UTF16> units{UText<UTF8>(utf8)};
  for (char16_t unit : units.Text()) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// Joins the result and the text, as in "true:ab". A failed read must leave its output alone, so it
// has to give "false:(untouched)"; a reader that cleared the text before failing would be caught.
std::string ReadText(const char* key, const char* name) {
  CopiedUString<UTF8> text("(untouched)");
  const bool found = RegistryReadString(kMachine, key, name, text);
  return (found ? "true:" : "false:") + text.Text().StdString();
}

// A hive exported on a Windows machine is read as it is, and a relay write keeps the admin's
// lines byte for byte and every other value as it was.
TEST(RegistryValuesTest, ReadsAndUpdatesAWindowsExport) {
  ScratchDirectory scratch;
  std::filesystem::create_directory(scratch.Path("registry"));
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  const std::string comment = "; exported from the server, do not change";
  const std::string unreadable = "\"Broken\"=dword:not-a-number";
  WriteFile(hive, Utf16File("Windows Registry Editor Version 5.00\r\n\r\n"
                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvok\\Relay]\r\n" +
                            comment + "\r\n" + unreadable +
                            "\r\n"
                            "\"Port\"=dword:0000cc5f\r\n"
                            "\"Big\"=hex(b):ff,ff,ff,ff,\\\r\n  ff,ff,ff,7f\r\n"
                            "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
                            "\"Inner\"=hex(1):61,00,62,00,00,00,63,00,64,00\r\n"
                            "\"Name\"=\"caf\xC3\xA9\"\r\n"));
  std::uint32_t port = 0;
  ASSERT_TRUE(RegistryReadDWORD(kMachine, "software\\tarvok\\RELAY", "port", port));
  // 0xCC5F is 52319.
  EXPECT_EQ(port, 52319u);
  // The stored text is %A%, but its type is the expandable string, which this read refuses rather
  // than expands.
  EXPECT_EQ(ReadText("Software\\Tarvok\\Relay", "Expand"), "false:(untouched)");
  // The bytes spell ab, a NUL and cd; the text ends at the NUL.
  EXPECT_EQ(ReadText("Software\\Tarvok\\Relay", "INNER"), "true:ab");
  EXPECT_EQ(ReadText("Software\\Tarvok\\Relay", "name"), "true:caf\xC3\xA9");
  // A line that cannot be parsed reads as a missing value and does not spoil the lines after it,
  // such as Port and Name.
  EXPECT_EQ(ReadText("Software\\Tarvok\\Relay", "Broken"), "false:(untouched)");

  // This write makes the store rewrite the file; the checks further down compare the outcome with
  // the export.
  ASSERT_TRUE(RegistryWriteString(kMachine, "Software\\Tarvok\\Relay", "Empty", ""));
  // Starts at 99 so that the 0 below must come from the call. A present but empty value succeeds
  // with size 0, unlike a missing one.
  std::uint32_t bytes = 99;
  EXPECT_TRUE(RegistryQueryString(kMachine, "Software\\Tarvok\\Relay", "Empty", nullptr, bytes));
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(ReadText("Software\\Tarvok\\Relay", "Empty"), "true:");

  const std::string written = ReadFile(hive);
  // The export was UTF-16 with CR LF, but the searches use narrow text with LF alone: the
  // rewritten file has changed its encoding and line ends, while the content of the lines is kept.
  EXPECT_NE(written.find("\n" + comment + "\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\n" + unreadable + "\n"), std::string::npos) << written;
  EXPECT_NE(written.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvok\\Relay]\n"), std::string::npos);
  port = 0;
  EXPECT_TRUE(RegistryReadDWORD(kMachine, "Software\\Tarvok\\Relay", "Port", port));
  EXPECT_EQ(port, 52319u);
  unsigned char big[8] = {};
  bytes = sizeof big;
  // hex(b) is the 64-bit number type, which the binary read does not take although the eight bytes
  // would fit the buffer.
  EXPECT_FALSE(RegistryReadBinary(kMachine, "Software\\Tarvok\\Relay", "Big", big, bytes));
  EXPECT_EQ(ReadText("Software\\Tarvok\\Relay", "Inner"), "true:ab");
  EXPECT_EQ(ReadText("Software\\Tarvok\\Relay", "Name"), "true:caf\xC3\xA9");
}

// One stored value and what each of three readers must make of it. The expected results are texts,
// so that a single comparison covers both the success and the value.
struct ReadCase {
  const char* name;
  std::uint32_t type;
  std::string bytes;
  const char* text;      // RegistryReadString's result
  const char* dword;     // RegistryReadDWORD's result, or "false"
  const char* binary64;  // RegistryReadBinary64's result, or "false"
};

// Numbers are little-endian: 01 02 03 04 is 0x04030201, or 67305985. The same four bytes stored as
// binary are no DWORD, but the 64-bit read takes binaries of four or eight bytes and widens the
// shorter with zeros; twelve bytes are refused.
const ReadCase kReadCases[] = {
    {"StringWithoutNul", 1, "a\0b\0"s, "true:ab", "false", "false"},
    {"StringWithNul", 1, "a\0b\0\0\0"s, "true:ab", "false", "false"},
    {"StringWithInnerNul", 1, "a\0b\0\0\0c\0d\0"s, "true:ab", "false", "false"},
    {"StringOfOddLength", 1, "a\0b"s, "true:ab", "false", "false"},
    {"EmptyString", 1, "", "true:", "false", "false"},
    {"ExpandString", 2, "a\0\0\0"s, "false:(untouched)", "false", "false"},
    {"DWord", 4, "\x01\x02\x03\x04", "false:(untouched)", "67305985", "false"},
    {"BinaryOfFour", 3, "\x01\x02\x03\x04", "false:(untouched)", "false", "67305985"},
    {"BinaryOfEight", 3, "\xff\xff\xff\xff\xff\xff\xff\xff", "false:(untouched)", "false",
     "18446744073709551615"},
    {"BinaryOfTwelve", 3, std::string(12, '\1'), "false:(untouched)", "false", "false"},
};

TEST(RegistryValuesTest, TypedReadsTakeOnlyTheirTypeAndSize) {
  ScratchDirectory scratch;
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    // Every case is stored under its own name, so none overwrites another.
    ASSERT_EQ(HiveStoreOf(kMachine).Update([&](HiveDocument& document) {
      return document.SetValue("K", c.name, HiveValue{c.type, c.bytes});
    }),
              0u);
    EXPECT_EQ(ReadText("K", c.name), c.text);
    std::uint32_t dword = 0;
    EXPECT_EQ(RegistryReadDWORD(kMachine, "K", c.name, dword) ? std::to_string(dword) : "false",
              c.dword);
    std::uint64_t binary = 0;
    EXPECT_EQ(
        RegistryReadBinary64(kMachine, "K", c.name, binary) ? std::to_string(binary) : "false",
        c.binary64);
  }
}

TEST(RegistryValuesTest, RawQueriesMeasureAndRefuseSmallBuffers) {
  ScratchDirectory scratch;
  ASSERT_TRUE(RegistryWriteString(kMachine, "K", "v", "abc"));
  std::uint32_t bytes = 0;
  EXPECT_TRUE(RegistryQueryString(kMachine, "K", "v", nullptr, bytes));
  EXPECT_EQ(bytes, 6u);
  char buffer[6];
  // The count is the buffer's capacity on the way in and the value's size on the way out. With 4
  // the call fails but sets 6, which the next call uses as its capacity.
  bytes = 4;
  EXPECT_FALSE(RegistryQueryString(kMachine, "K", "v", buffer, bytes));
  EXPECT_EQ(bytes, 6u);
  EXPECT_TRUE(RegistryQueryString(kMachine, "K", "v", buffer, bytes));
  EXPECT_EQ(std::string(buffer, 6), "a\0b\0c\0"s);
  // The type is checked even when only the size is asked for.
  EXPECT_FALSE(RegistryQueryBinary(kMachine, "K", "v", nullptr, bytes));
  EXPECT_FALSE(RegistryQueryString(kMachine, "K", "missing", nullptr, bytes));
  EXPECT_FALSE(RegistryQueryString(kMachine, "Missing", "v", nullptr, bytes));
  // Text that is not UTF-8, and names the hive cannot hold, are refused.
  EXPECT_FALSE(RegistryWriteString(kMachine, "K", "w", "\xC3"));
  EXPECT_FALSE(RegistryWriteString(kMachine, "K\\\\L", "w", "x"));
  // The hive is a text file, where a line break inside a name would split the entry.
  EXPECT_FALSE(RegistryWriteDWORD(kMachine, "K", "line\nbreak", 1));
  // The raw writes store exactly the bytes given, with their type.
  ASSERT_TRUE(RegistrySetString(kMachine, "K", "raw", "a\0b", 3, true));
  ASSERT_TRUE(RegistryWriteBinary(kMachine, "K", "bin", "\1\2", 2));
  ASSERT_TRUE(RegistryWriteDWORD(kMachine, "K", "num", 0x01020304));
  HiveStoreOf(kMachine).Read([](const HiveDocument& document) {
    EXPECT_EQ(*document.FindValue("K", "raw"), (HiveValue{1, "a\0b"s}));
    EXPECT_EQ(*document.FindValue("K", "bin"), (HiveValue{3, "\1\2"}));
    // The number is stored low byte first, so 0x01020304 becomes 04 03 02 01.
    EXPECT_EQ(*document.FindValue("K", "num"), (HiveValue{4, "\4\3\2\1"}));
  });
}

// The strict string reader finds keys and values in the hive files ignoring ASCII case.
TEST(RegistryValuesTest, TheRegistryStringReaderReadsTheHives) {
  ScratchDirectory scratch;
  ASSERT_TRUE(RegistryWriteString(kMachine, "Software\\Tarvok\\X", "StoragePath", "/data"));
  EXPECT_EQ(ReadRegistryString(kMachine, "SOFTWARE\\Tarvok\\x", "storagepath"),
            CopiedUString<UTF16>(u"/data"));
  try {
    ReadRegistryString(kMachine, "Software\\Tarvok\\Missing", "StoragePath");
    // Without this line a read that returned normally would pass the test.
    ADD_FAILURE() << "no exception";
  } catch (const Windows::Error& error) {
    EXPECT_EQ(error.Code(), static_cast<std::uint32_t>(ENOENT));
  }
}

}  // namespace
