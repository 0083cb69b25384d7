#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/Platform/RegistryChangeWatcher.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

constexpr RegistryRoot kMachine = RegistryRoot::kLocalMachine;
constexpr RegistryRoot kUser = RegistryRoot::kCurrentUser;

// The watcher reports a change at first, then any change of its hive after each Arm: a relay
// write elsewhere in the hive, or a file an editor put in place; not a change of the other hive.
TEST(RegistryChangeWatcherTest, ReportsEachChangeOfTheHiveAfterArm) {
  ScratchDirectory scratch;
  ASSERT_TRUE(RegistryEnsureKey(kMachine, "Software\\Tarvok\\Settings\\Client"));
  RegistryChangeWatcher watcher(
      RegistryCreateKeyChecked(kMachine, "SOFTWARE\\Tarvok\\Settings\\Client").key, true,
      RegistryChangeWatcher::kNameAndValueChanges);
  EXPECT_TRUE(watcher.HasChanged());
  watcher.Arm();
  EXPECT_FALSE(watcher.HasChanged());
  ASSERT_TRUE(RegistryWriteString(kUser, "Software\\Tarvok\\Settings\\Client", "v", "1"));
  EXPECT_FALSE(watcher.HasChanged());
  ASSERT_TRUE(RegistryWriteString(kMachine, "Software\\Elsewhere", "v", "1"));
  EXPECT_TRUE(watcher.HasChanged());
  EXPECT_TRUE(watcher.HasChanged());
  watcher.Arm();
  EXPECT_FALSE(watcher.HasChanged());
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  WriteFile(hive + ".edit", ReadFile(hive) + "; edited\n");
  std::filesystem::rename(hive + ".edit", hive);
  EXPECT_TRUE(watcher.HasChanged());
  watcher.Arm();
  EXPECT_FALSE(watcher.HasChanged());
  // An edit in place within the same tick of the file system's clock, with the same size.
  const std::string before = ReadFile(hive);
  WriteFile(hive, before.substr(0, before.size() - 2) + "x\n");
  EXPECT_TRUE(watcher.HasChanged());
  EXPECT_FALSE(RegistryChangeWatcher(RegistryKey(), true, 5).HasChanged());
}

}  // namespace
