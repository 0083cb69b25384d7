/*
 * Exercises creating, opening, deleting and enumerating registry keys that are stored in hive
 * files under a scratch directory. Each test builds its ScratchDirectory before it touches the
 * registry, so it starts without any keys. Failures arrive in two forms: some functions return an
 * errno number, others throw Windows::Error, which CodeOf turns back into a number. Key and value
 * names are matched without regard to case but reported as they were spelled.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Text/TextConversion.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using namespace std::string_literals;

constexpr RegistryRoot kMachine = RegistryRoot::kLocalMachine;
constexpr RegistryRoot kUser = RegistryRoot::kCurrentUser;

// Gives the code of the Windows::Error that the call throws, or 0 when it returns normally, so a
// missing throw shows up as a mismatch with the expected code. Other exceptions pass through and
// fail the test.
std::uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Windows::Error& error) {
    return error.Code();
  }
  return 0;
}

// Asks for index 0, 1, 2 and so on until the checked call returns false, which it does at the
// first index past the last subkey. The names come as UTF-16 and are converted for comparing.
std::vector<std::string> EnumerateNames(const RegistryKey& key) {
  std::vector<std::string> names;
  RegistryKeyInfo info;
  for (std::uint32_t index = 0; RegistryEnumSubkeyChecked(key, index, info); ++index) {
    names.push_back(ToUTF8Text(info.name.Text()).Text().StdString());
  }
  return names;
}

TEST(RegistryKeysTest, OpensCreatesAndDeletesKeys) {
  ScratchDirectory scratch;
  RegistryKey key;
  EXPECT_EQ(RegistryOpenKey(kMachine, "Software\\Tarvok", key), static_cast<std::uint32_t>(ENOENT));
  EXPECT_TRUE(key.IsEmpty());
  EXPECT_EQ(CodeOf([] { RegistryOpenKeyChecked(kMachine, "Software\\Tarvok"); }),
            static_cast<std::uint32_t>(ENOENT));
  // The failed opens above created nothing, not even the parent key.
  EXPECT_FALSE(RegistryKeyExists(kMachine, "Software"));

  RegistryCreatedKey created = RegistryCreateKeyChecked(kMachine, "Software\\Tarvok\\Relay");
  EXPECT_EQ(created.disposition, kRegistryCreatedNewKey);
  EXPECT_EQ(RegistryCreateKeyChecked(kMachine, "SOFTWARE\\tarvok\\relay").disposition,
            kRegistryOpenedExistingKey);
  // Keys above a created key exist; paths resolve below an open key.
  EXPECT_TRUE(RegistryKeyExists(kMachine, "software"));
  const RegistryKey tarvok = RegistryOpenKeyChecked(kMachine, "software\\TARVOK");
  EXPECT_TRUE(RegistryKeyExists(tarvok, "Relay"));
  // A handle's path keeps the spelling it was opened with, not the stored one: the parent was
  // opened as software\TARVOK, and "relay" is added as typed.
  EXPECT_EQ(HiveKeyOf(RegistryOpenKeyChecked(tarvok, "relay")).Path(), "software\\TARVOK\\relay");
  ASSERT_EQ(RegistryCreateKey(tarvok, "Other", key), 0u);
  EXPECT_EQ(HiveKeyOf(key).Path(), "software\\TARVOK\\Other");
  EXPECT_TRUE(RegistryEnsureKey(kMachine, "Software\\Tarvok\\Ensured"));
  EXPECT_TRUE(RegistryKeyExists(kMachine, "Software\\Tarvok\\Ensured"));
  // The two backslashes enclose an empty key name, which is refused.
  EXPECT_FALSE(RegistryEnsureKey(kMachine, "Software\\\\Empty"));

  ASSERT_TRUE(RegistryWriteString(kMachine, "Software\\Tarvok\\Relay", "v", "1"));
  EXPECT_EQ(RegistryDeleteValue(tarvok, "Relay", "V"), 0u);
  EXPECT_EQ(RegistryDeleteValue(tarvok, "Relay", "V"), static_cast<std::uint32_t>(ENOENT));
  // A key that still has subkeys cannot be deleted: Relay, Other and Ensured are below this one.
  // Relay has none, so the next call succeeds.
  EXPECT_EQ(RegistryDeleteKey(kMachine, "Software\\Tarvok"), static_cast<std::uint32_t>(EACCES));
  EXPECT_EQ(RegistryDeleteKey(tarvok, "relay"), 0u);
  EXPECT_FALSE(RegistryKeyExists(kMachine, "Software\\Tarvok\\Relay"));
  EXPECT_EQ(RegistryDeleteKey(tarvok, "relay"), static_cast<std::uint32_t>(ENOENT));
  // The two hives are separate files.
  EXPECT_FALSE(RegistryKeyExists(kUser, "Software\\Tarvok"));
  EXPECT_TRUE(std::filesystem::exists(scratch.Path("registry/HKEY_LOCAL_MACHINE.reg")));
  // The user hive was only looked at, and a lookup does not create its file.
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("registry/HKEY_CURRENT_USER.reg")));
}

TEST(RegistryKeysTest, EnumeratesSubkeysInCaseInsensitiveOrder) {
  ScratchDirectory scratch;
  for (const char* name : {"beta", "Alpha", "GAMMA", "delta\\deeper"}) {
    ASSERT_TRUE(RegistryEnsureKey(kMachine, UText<UTF8>("S\\"s + name)));
  }
  const RegistryKey key = RegistryOpenKeyChecked(kMachine, "S");
  // Plain byte order would put GAMMA before beta. Creating delta\deeper also made delta, and only
  // that direct subkey is listed.
  EXPECT_EQ(EnumerateNames(key), (std::vector<std::string>{"Alpha", "beta", "delta", "GAMMA"}));
  RegistryKeyInfo info;
  info.name = CopiedUString<UTF16>(u"kept");
  // Four subkeys have the indexes 0 to 3, so 4 is the first past the end; info must then keep what
  // it held.
  EXPECT_FALSE(RegistryEnumSubkeyChecked(key, 4, info));
  EXPECT_EQ(RegistryEnumSubkey(key, 4, info), kRegistryNoMoreItems);
  EXPECT_EQ(info.name, CopiedUString<UTF16>(u"kept"));
  ASSERT_TRUE(RegistryEnumSubkeyChecked(key, 0, info));
  struct stat status;
  ASSERT_EQ(::stat(scratch.Path("registry/HKEY_LOCAL_MACHINE.reg").c_str(), &status), 0);
  // A key has no time of its own: it reports the modification time of the whole hive file, in
  // microseconds. 2 s and 5000 ns give 2000005.
  EXPECT_EQ(info.lastWriteTime, status.st_mtim.tv_sec * 1000000 + status.st_mtim.tv_nsec / 1000);
  EXPECT_TRUE(info.className.IsEmpty());
  // A deleted key's handle enumerates nothing; a foreign or empty handle is refused.
  ASSERT_EQ(RegistryDeleteKey(kMachine, "S\\delta\\deeper"), 0u);
  const RegistryKey gone = RegistryOpenKeyChecked(kMachine, "S\\Alpha");
  ASSERT_EQ(RegistryDeleteKey(kMachine, "S\\Alpha"), 0u);
  EXPECT_EQ(CodeOf([&] { RegistryEnumSubkeyChecked(gone, 0, info); }),
            static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(RegistryEnumSubkey(RegistryKey(), 0, info), static_cast<std::uint32_t>(EBADF));
}

TEST(RegistryKeysTest, EnumeratesValueNamesInFileOrderAsSpelled) {
  ScratchDirectory scratch;
  ASSERT_TRUE(RegistryWriteString(kMachine, "P", "x-Test", "/a"));
  ASSERT_TRUE(RegistryWriteString(kMachine, "P", "ftp", "/b"));
  ASSERT_TRUE(RegistryEnsureKey(kMachine, "P\\sub"));
  const RegistryKey key = RegistryOpenKeyChecked(kMachine, "P");
  std::vector<std::string> names;
  CopiedUString<UTF8> name;
  std::uint32_t index = 0;
  // Only values are counted here; the subkey P\sub takes no index.
  for (; RegistryEnumValue(key, index, name) == 0; ++index) {
    names.push_back(name.Text().StdString());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"x-Test", "ftp"}));
  EXPECT_EQ(RegistryEnumValue(key, index, name), kRegistryNoMoreItems);
  EXPECT_EQ(name.Text().StdString(), "ftp");
  ASSERT_EQ(RegistryDeleteValue(kMachine, "P", "X-TEST"), 0u);
  // Deleting x-Test moves ftp from index 1 to 0, so a loop that deletes while it enumerates must
  // not advance its index after a deletion.
  ASSERT_EQ(RegistryEnumValue(key, 0, name), 0u);
  EXPECT_EQ(name.Text().StdString(), "ftp");
  const RegistryKey gone = RegistryOpenKeyChecked(kMachine, "P\\sub");
  ASSERT_EQ(RegistryDeleteKey(kMachine, "P\\sub"), 0u);
  EXPECT_EQ(RegistryEnumValue(gone, 0, name), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(RegistryEnumValue(RegistryKey(), 0, name), static_cast<std::uint32_t>(EBADF));
}

TEST(RegistryKeysTest, QueriesValueInfoOfAnOpenKey) {
  ScratchDirectory scratch;
  ASSERT_TRUE(RegistryWriteString(kMachine, "K", "v", "abc"));
  const RegistryKey key = RegistryOpenKeyChecked(kMachine, "K");
  RegistryValueInfo info = RegistryQueryValueInfo(key, "V", nullptr, 0);
  EXPECT_EQ(info.type, kRegistryString);
  // A null buffer only measures: three UTF-16 units make 6 bytes, without a terminator.
  EXPECT_EQ(info.size, 6u);
  char buffer[8] = "xxxxxxx";
  info = RegistryQueryValueInfo(key, "v", buffer, sizeof buffer);
  // Six bytes are written over seven x and a NUL, so the last x and the NUL remain and no
  // terminator was added.
  EXPECT_EQ(std::string(buffer, 8), "a\0b\0c\0x\0"s);
  // One byte less than the value needs, so the call throws instead of cutting the value short.
  EXPECT_EQ(CodeOf([&] { RegistryQueryValueInfo(key, "v", buffer, 5); }),
            static_cast<std::uint32_t>(ERANGE));
  EXPECT_EQ(CodeOf([&] { RegistryQueryValueInfo(key, "w", nullptr, 0); }),
            static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(CodeOf([&] { RegistryQueryValueInfo(RegistryKey(), "v", nullptr, 0); }),
            static_cast<std::uint32_t>(EBADF));
}

}  // namespace
