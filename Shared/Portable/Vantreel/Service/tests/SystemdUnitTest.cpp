/*
 * Checks the text of the systemd unit, its quoting and escaping, which values are accepted and
 * where the unit file lies. The first test compares the whole text, line order included, so a
 * change to the unit's lines has to be made there too.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "Shared/Portable/Vantreel/Service/SystemdUnit.h"
#include "tests/fakes/ScopedEnvironment.h"

namespace {

TEST(SystemdUnitTest, UnitHoldsExactlyTheServiceLines) {
  EXPECT_EQ(
      SystemdUnitText("Tarvok Enterprise VYDRelay", "/opt/relay/VYDRelay", "/srv/state", "relay")
          .Text()
          .StdString(),
      "[Unit]\n"
      "Description=Tarvok Enterprise VYDRelay\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=/opt/relay/VYDRelay\n"
      "Environment=VYD_ROOT=/srv/state\n"
      "User=relay\n"
      "UMask=0077\n"
      "Restart=on-failure\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n");
}

// Blanks, quotes, "%" (a specifier) and "\" would change what systemd reads back.
TEST(SystemdUnitTest, PathsAreQuotedAndEscapedForSystemd) {
  const std::string text =
      SystemdUnitText("X", "/opt/my relay/VYD%Relay", "/srv/a\"b\\c", "root").Text().StdString();
  EXPECT_NE(text.find("\nExecStart=\"/opt/my relay/VYD%%Relay\"\n"), std::string::npos);
  // The quotes enclose the whole assignment, name included, not just the path.
  EXPECT_NE(text.find("\nEnvironment=\"VYD_ROOT=/srv/a\\\"b\\\\c\"\n"), std::string::npos);
  EXPECT_TRUE(IsValidSystemdValue("relay-1.x"));
  // A line break would let a value add a directive of its own to the unit.
  EXPECT_FALSE(IsValidSystemdValue("relay\nExecStartPre=/bin/evil"));
  EXPECT_FALSE(IsValidSystemdValue("a\tb"));
}

TEST(SystemdUnitTest, UnitLiesInTheConfiguredDirectory) {
  {
    // The block ends this override before the next one for the same variable begins.
    const ScopedEnvironment units("VYD_SYSTEMD_DIR", "/tmp/units");
    EXPECT_EQ(SystemdUnitLocation().Text().StdString(), "/tmp/units/VYDRelay.service");
  }
  const ScopedEnvironment unset("VYD_SYSTEMD_DIR", std::nullopt);
  EXPECT_EQ(SystemdUnitLocation().Text().StdString(), "/etc/systemd/system/VYDRelay.service");
}

}  // namespace
