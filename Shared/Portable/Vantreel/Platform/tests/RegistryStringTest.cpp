/*
 * Checks the strict string reader, which returns a value's text or throws: one exception for empty
 * values, one for other types, and Windows::Error with a code for missing keys and values. Store
 * puts raw bytes and a type straight into the machine hive, so the tests can set up values of odd
 * length or with inner NULs. The reader is then called on the same key.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Platform/RegistryString.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Stores the value with exactly these bytes and this type in the machine hive.
void Store(const std::string& key, const std::string& name, std::uint32_t type,
           const std::string& bytes) {
  // ASSERT_EQ leaves only this function, so after a failed store the calling test still runs on.
  ASSERT_EQ(HiveStoreOf(RegistryRoot::kLocalMachine).Update([&](HiveDocument& document) {
    return document.SetValue(UText<UTF8>(key), UText<UTF8>(name), HiveValue{type, bytes});
  }),
            0u);
}

// UTF-16LE bytes of an ASCII text.
std::string Utf16Bytes(const std::string& text) {
  // Adds no terminator, so each caller decides whether one is stored: "ab" gives 61 00 62 00.
  std::string bytes;
  for (char c : text) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

const char kKey[] = "SOFTWARE\\Tarvok\\DididaririRaderi\\GlobalOptions";

TEST(RegistryStringTest, StringsAreReadUpToTheirFirstNul) {
  // In the odd case the lone byte 63 becomes the unit 0063, which is c. In the last case E9 00 is
  // U+00E9, and 3D D8 00 DE is the surrogate pair D83D DE00, which stands for U+1F600.
  const struct {
    const char* name;
    std::string stored;
    std::u16string expected;
  } kCases[] = {
      {"StoredWithTerminator", Utf16Bytes("/data") + "\0\0"s, u"/data"},
      {"WithoutTerminator", Utf16Bytes("/data"), u"/data"},
      {"InnerNul", Utf16Bytes("a") + "\0\0"s + Utf16Bytes("b"), u"a"},
      // The last unit gets the odd byte and a zero high byte.
      {"OddLengthKeepsEveryByte", Utf16Bytes("ab") + "c", u"abc"},
      {"NonAscii", "\xe9\x00\x3d\xd8\x00\xde"s, u"\u00e9\U0001f600"},
  };
  ScratchDirectory scratch;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Store(kKey, "StoragePath", kRegistryString, c.stored);
    EXPECT_EQ(ReadRegistryString(RegistryRoot::kLocalMachine, kKey, "StoragePath"),
              UText<UTF16>(c.expected));
  }
}

TEST(RegistryStringTest, EmptyValuesAndOtherTypesAreRefusedInThatOrder) {
  ScratchDirectory scratch;
  Store(kKey, "EmptyString", kRegistryString, "");
  // Both empty and of the wrong type: the emptiness is reported, which shows that it is checked
  // first.
  Store(kKey, "EmptyNumber", kRegistryDWord, "");
  Store(kKey, "Number", kRegistryDWord, "\x01\x00\x00\x00"s);
  Store(kKey, "Expandable", kRegistryExpandString, Utf16Bytes("%x%"));
  const auto read = [](const char* name) {
    ReadRegistryString(RegistryRoot::kLocalMachine, kKey, name);
  };
  EXPECT_THROW(read("EmptyString"), Windows::RegistryValueIsEmpty);
  EXPECT_THROW(read("EmptyNumber"), Windows::RegistryValueIsEmpty);
  EXPECT_THROW(read("Number"), Windows::WrongRegistryType);
  EXPECT_THROW(read("Expandable"), Windows::WrongRegistryType);
}

// The error number that reading StoragePath of the key raises; 0 when it is read.
std::uint32_t ErrorOfReading(const char* key) {
  try {
    ReadRegistryString(RegistryRoot::kLocalMachine, key, "StoragePath");
  } catch (const Windows::Error& error) {
    return error.Code();
  }
  return 0;
}

TEST(RegistryStringTest, MissingKeysAndValuesRaiseErrorTwo) {
  ScratchDirectory scratch;
  // Must run before the first Store, which creates the hive.
  EXPECT_EQ(ErrorOfReading(kKey), 2u) << "a missing hive has no keys";
  // Creates the key without a StoragePath, so that the next checks meet first a missing key, then
  // a missing value.
  Store(kKey, "Other", kRegistryString, Utf16Bytes("x"));
  EXPECT_EQ(ErrorOfReading("SOFTWARE\\Missing"), 2u);
  EXPECT_EQ(ErrorOfReading(kKey), 2u);
}

TEST(RegistryStringTest, TruncateAtFirstNulCutsBeforeTheNul) {
  // The sv suffix carries the length, so the NUL and the c behind it reach the function.
  EXPECT_EQ(TruncateAtFirstNul(u"ab\0c"sv), UText<UTF16>(u"ab"));
  EXPECT_EQ(TruncateAtFirstNul(u"abc"), UText<UTF16>(u"abc"));
  EXPECT_EQ(TruncateAtFirstNul(u"\0x"sv), UText<UTF16>(u""));
}

}  // namespace
