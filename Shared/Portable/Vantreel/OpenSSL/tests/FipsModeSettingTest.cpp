#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/FipsModeSetting.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Settings/SettingNames.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// Only the exact words decide, in any case; anything else leaves the choice to the masthead.
TEST(FipsModeSettingTest, TheSettingDecidesOnlyWithItsExactWords) {
  struct Case {
    std::optional<std::string> stored;  // nullopt: no setting at all
    std::int32_t mastheadRequires, mastheadDoesNot;
  };
  const Case cases[] = {
      {"required", 0, 0},   {"REQUIRED", 0, 0}, {"none", 1, 1}, {"None", 1, 1},
      {std::nullopt, 2, 3}, {"", 2, 3},         {"yes", 2, 3},  {" required ", 2, 3},
  };
  const std::string key = kClientSettingsRootKey.StdString() + "\\" +
                          kClientSectionName.StdString() + "\\" + kFipsModeSettingName.StdString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(absent)"));
    const ScratchDirectory scratch;
    if (c.stored.has_value()) {
      ASSERT_TRUE(RegistryWriteString(RegistryRoot::kLocalMachine, key, kEffectiveDateValueName,
                                      "Wed, 05 Jun 2024 10:00:00 +0200"));
      ASSERT_TRUE(
          RegistryWriteString(RegistryRoot::kLocalMachine, key, kSettingValueName, *c.stored));
    }
    EXPECT_EQ(ReadFipsModeSetting(true), c.mastheadRequires);
    EXPECT_EQ(ReadFipsModeSetting(false), c.mastheadDoesNot);
    EXPECT_EQ(IsFipsModeRequested(ReadFipsModeSetting(true)), c.mastheadRequires != 1);
  }
}

}  // namespace
