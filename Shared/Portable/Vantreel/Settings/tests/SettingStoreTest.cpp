/*
 * Exercises the registry-backed setting store: dated writes and deletions, and iteration that
 * deletes as it goes. Each setting is a registry key of its own under its section, holding a
 * "value" and an "effective date". The tests act through the store and then look beneath it with a
 * direct registry read, so they see what was really kept. The date decides which of two writes
 * wins, and a deletion takes part in that contest like a write.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Settings/SettingNames.h"
#include "Shared/Portable/Vantreel/Settings/VYDSubsectionSettings.h"
#include "Shared/Portable/Vantreel/Settings/WindowsSettingStore.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using WindowsPlatform::WindowsSettingStore;

constexpr RegistryRoot kMachine = RegistryRoot::kLocalMachine;
// Setting names are appended directly, hence the trailing separator. The path must name the same
// key as the store's root plus its "Client" section, or the direct reads find nothing.
const std::string kSectionKey = "Software\\Tarvok\\DididaririRaderi\\Settings\\Client\\";

// The local zone of a test, restored afterwards.
class LocalZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer that getenv returned.
  explicit LocalZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) {
      old_ = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

// Eight o'clock UTC. Under the zone "XST-2", which in POSIX notation lies two hours east of UTC,
// it is stored as 10:00:00 +0200.
const Time kJune5 = static_cast<Time>(DateTime(CalendarDate(2024, 6, 5), TimeOfDay{8, 0, 0}));
constexpr Time kSecond = kMicrosecondsPerSecond;

// Reads past the store, so it also shows what remains of a deleted setting. A value that is
// present but empty gives "", not "(absent)".
std::string Stored(const std::string& name, const char* valueName) {
  CopiedUString<UTF8> text;
  if (!RegistryReadString(kMachine, kSectionKey + name, valueName, text)) {
    return "(absent)";
  }
  return text.Text().StdString();
}

TEST(SettingStoreTest, AnOlderDateIsSkippedAndAnEqualOneWrites) {
  ScratchDirectory scratch;
  LocalZone zone("XST-2");
  WindowsSettingStore store(kMachine, kClientSettingsRootKey);
  bool skipped = true;
  ASSERT_TRUE(store.SetSetting("Client", "_VYDRelay_A_B", "one", kJune5, skipped));
  EXPECT_FALSE(skipped);
  EXPECT_EQ(Stored("_VYDRelay_A_B", "effective date"), "Wed, 05 Jun 2024 10:00:00 +0200");
  // One second older is enough to lose: the call returns false, sets the flag, and leaves both
  // value and date as they were.
  EXPECT_FALSE(store.SetSetting("Client", "_VYDRelay_A_B", "older", kJune5 - kSecond, skipped));
  EXPECT_TRUE(skipped);
  EXPECT_EQ(Stored("_VYDRelay_A_B", "value"), "one");
  EXPECT_EQ(Stored("_VYDRelay_A_B", "effective date"), "Wed, 05 Jun 2024 10:00:00 +0200");
  // An equal date still writes, so of two writes with the same date the later call wins.
  EXPECT_TRUE(store.SetSetting("Client", "_VYDRelay_A_B", "two", kJune5, skipped));
  EXPECT_FALSE(skipped);
  const auto setting = store.FindSetting("Client", "_vydrelay_a_b");
  ASSERT_NE(setting, nullptr);
  ASSERT_FALSE(setting->AtEnd());
  EXPECT_EQ(setting->Value(), UText<UTF8>("two"));
  EXPECT_EQ(setting->EffectiveDate(), kJune5);
  // A date that cannot be read counts as none: any write wins.
  ASSERT_TRUE(
      RegistryWriteString(kMachine, kSectionKey + "_VYDRelay_A_B", "effective date", "not a date"));
  // Date 0 would lose to the June date, so this write succeeds only because the stored date is
  // unreadable.
  EXPECT_TRUE(store.SetSetting("Client", "_VYDRelay_A_B", "three", 0, skipped));
  // An empty name gives a null pointer, while a missing setting gives an iterator already at its
  // end. Callers have to allow for both.
  EXPECT_EQ(store.FindSetting("Client", ""), nullptr);
  EXPECT_TRUE(store.FindSetting("Client", "_VYDRelay_Missing")->AtEnd());
}

// A deleted setting keeps its key with only its date: reads find nothing, and its date still
// wins against older writes.
TEST(SettingStoreTest, ADeletedSettingKeepsItsDate) {
  ScratchDirectory scratch;
  WindowsSettingStore store(kMachine, kClientSettingsRootKey);
  VYDSubsectionSettings<SettingStore<WindowsPlatform::WindowsSettingIterator>> client(&store,
                                                                                      "Client");
  bool skipped = false;
  ASSERT_TRUE(store.SetSetting("Client", "_VYDRelay_A_B", "v", kJune5, skipped));
  // A deletion skipped as too old still returns true, unlike a skipped write, so only the flag
  // tells whether anything was deleted.
  EXPECT_TRUE(store.DeleteSetting("Client", "_VYDRelay_A_B", kJune5 - kSecond, skipped));
  EXPECT_TRUE(skipped);
  EXPECT_EQ(Stored("_VYDRelay_A_B", "value"), "v");
  EXPECT_TRUE(store.DeleteSetting("Client", "_VYDRelay_A_B", kJune5 + kSecond, skipped));
  EXPECT_FALSE(skipped);
  EXPECT_TRUE(RegistryKeyExists(kMachine, kSectionKey + "_VYDRelay_A_B"));
  EXPECT_EQ(Stored("_VYDRelay_A_B", "value"), "(absent)");
  EXPECT_NE(Stored("_VYDRelay_A_B", "effective date"), "(absent)");
  bool found = true;
  EXPECT_EQ(client.GetString("_VYDRelay_A_B", found, nullptr), UText<UTF8>(""));
  EXPECT_FALSE(found);
  const auto setting = store.FindSetting("Client", "_VYDRelay_A_B");
  EXPECT_TRUE(setting->Exists());
  EXPECT_TRUE(setting->IsDeleted());
  // This write is dated one second before the deletion, so it is skipped and the setting stays
  // deleted.
  EXPECT_FALSE(store.SetSetting("Client", "_VYDRelay_A_B", "late", kJune5, skipped));
  EXPECT_TRUE(skipped);
  // Removal drops the key together with its date, unlike deletion. Removing again also succeeds,
  // and the late write refused above then goes through.
  ASSERT_TRUE(store.RemoveSetting("Client", "_VYDRelay_A_B"));
  EXPECT_FALSE(RegistryKeyExists(kMachine, kSectionKey + "_VYDRelay_A_B"));
  EXPECT_TRUE(store.RemoveSetting("Client", "_VYDRelay_A_B"));
  EXPECT_TRUE(store.SetSetting("Client", "_VYDRelay_A_B", "late", kJune5, skipped));
}

TEST(SettingStoreTest, DeletingWhileIteratingVisitsEverySettingOnce) {
  ScratchDirectory scratch;
  WindowsSettingStore store(kMachine, kClientSettingsRootKey);
  // Written out of order and in mixed case, to show that iteration sorts without regard to case;
  // byte order would put "_B" and "_E" before "_a".
  for (const char* name : {"_d", "_B", "_a", "_E", "_c"}) {
    ASSERT_TRUE(store.WriteValue("Client", name, name));
  }
  std::vector<std::string> visited;
  WindowsPlatform::WindowsSettingIterator clone;
  for (auto it = store.IterateSection("Client"); !it->AtEnd(); it->Next()) {
    visited.push_back(it->Name().StdString());
    EXPECT_EQ(it->Value(), it->Name());
    if (visited.back() == "_a") {
      clone = it->Clone();
    }
    // Deletes two neighbours and the last setting. When "_B" goes, "_c" takes over its index, so a
    // plain step forward would miss it.
    if (visited.back() == "_B" || visited.back() == "_c" || visited.back() == "_E") {
      ASSERT_TRUE(it->DeleteCurrent());
    }
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"_a", "_B", "_c", "_d", "_E"}));
  std::vector<std::string> left;
  for (auto it = store.IterateSection("Client"); !it->AtEnd(); it->Next()) {
    left.push_back(it->Name().StdString());
  }
  EXPECT_EQ(left, (std::vector<std::string>{"_a", "_d"}));
  // The clone, made on the first setting, goes on by index, independently.
  clone->Next();
  ASSERT_FALSE(clone->AtEnd());
  // The clone stood at index 0 before anything was deleted. Its step leads to index 1, which "_d"
  // holds now that "_B" and "_c" are gone.
  EXPECT_EQ(clone->Name(), UText<UTF8>("_d"));
  EXPECT_TRUE(store.IterateSection("Missing")->AtEnd());
}

}  // namespace
