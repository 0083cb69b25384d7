#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/RegistryAccess.h"
#include "Shared/Portable/Vantreel/Platform/RegistryString.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// An in-memory registry of one root: keys by path, values by name, each a type and its bytes.
class FakeRegistry : public RegistryAccess {
 public:
  struct Value {
    std::uint32_t type;
    std::string bytes;
  };

  FakeRegistry() : previous_(InstallRegistryAccess(this)) {}
  ~FakeRegistry() override { InstallRegistryAccess(previous_); }

  void Set(const std::string& key, const std::string& name, Value value) {
    keys_[key][name] = std::move(value);
  }

  RegistryKey OpenKey(RegistryRoot root, UText<UTF8> path, std::uint32_t access) override {
    EXPECT_EQ(root, RegistryRoot::kLocalMachine);
    EXPECT_EQ(access, kRegistryRead);
    const auto key = keys_.find(path.StdString());
    if (key == keys_.end()) {
      throw Windows::Error(ENOENT);
    }
    return RegistryKey(std::make_unique<FakeKey>(&key->second));
  }

  RegistryValueInfo QueryValue(const RegistryKey& key, UText<UTF8> name, void* buffer,
                               std::uint32_t bufferBytes) override {
    const auto& values = *static_cast<FakeKey*>(key.Get())->values;
    const auto value = values.find(name.StdString());
    if (value == values.end()) {
      throw Windows::Error(ENOENT);
    }
    const Value& stored = value->second;
    if (buffer != nullptr) {
      if (stored.bytes.size() > bufferBytes) {
        throw Windows::Error(ERANGE);
      }
      std::memcpy(buffer, stored.bytes.data(), stored.bytes.size());
    }
    return {stored.type, static_cast<std::uint32_t>(stored.bytes.size())};
  }

 private:
  struct FakeKey : RegistryKey::OpenKey {
    explicit FakeKey(const std::map<std::string, Value>* v) : values(v) {}
    const std::map<std::string, Value>* values;
  };

  RegistryAccess* previous_;
  std::map<std::string, std::map<std::string, Value>> keys_;
};

// UTF-16LE bytes of an ASCII text.
std::string Utf16Bytes(const std::string& text) {
  std::string bytes;
  for (char c : text) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

const char kKey[] = "SOFTWARE\\Tarvok\\DididaririRaderi\\GlobalOptions";

TEST(RegistryStringTest, StringsAreReadUpToTheirFirstNul) {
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
  FakeRegistry registry;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    registry.Set(kKey, "StoragePath", {kRegistryString, c.stored});
    EXPECT_EQ(ReadRegistryString(RegistryRoot::kLocalMachine, kKey, "StoragePath"),
              UText<UTF16>(c.expected));
  }
}

TEST(RegistryStringTest, EmptyValuesAndOtherTypesAreRefusedInThatOrder) {
  FakeRegistry registry;
  registry.Set(kKey, "EmptyString", {kRegistryString, ""});
  registry.Set(kKey, "EmptyNumber", {kRegistryDWord, ""});
  registry.Set(kKey, "Number", {kRegistryDWord, "\x01\x00\x00\x00"s});
  registry.Set(kKey, "Expandable", {kRegistryExpandString, Utf16Bytes("%x%")});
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
  const ScratchDirectory scratch;  // the hive files of an empty state root
  EXPECT_EQ(ErrorOfReading(kKey), 2u) << "without an installed layer there are no keys";
  FakeRegistry registry;
  registry.Set(kKey, "Other", {kRegistryString, Utf16Bytes("x")});
  EXPECT_EQ(ErrorOfReading("SOFTWARE\\Missing"), 2u);
  EXPECT_EQ(ErrorOfReading(kKey), 2u);
}

TEST(RegistryStringTest, TruncateAtFirstNulCutsBeforeTheNul) {
  EXPECT_EQ(TruncateAtFirstNul(u"ab\0c"sv), UText<UTF16>(u"ab"));
  EXPECT_EQ(TruncateAtFirstNul(u"abc"), UText<UTF16>(u"abc"));
  EXPECT_EQ(TruncateAtFirstNul(u"\0x"sv), UText<UTF16>(u""));
}

}  // namespace
