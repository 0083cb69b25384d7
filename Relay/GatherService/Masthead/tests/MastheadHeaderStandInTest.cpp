/*
 * Checks two process-wide functions that read a single header each from the action-site masthead
 * in the client's storage folder: the serial number and the minimum relay level. Without a usable
 * value they answer 0 and an empty text.
 */
#include "Relay/GatherService/Masthead/MastheadHeaderStandIn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Relay/GatherService/Masthead/tests/MastheadTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// The process's stand-ins read the action-site masthead in the client's storage folder; a serial
// number that is not an unsigned 32-bit decimal counts as none.
TEST(MastheadHeaderStandInTest, ReadTheSerialNumberAndTheMinimumRelayLevel) {
  const ScratchDirectory scratch;
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", "client"));
  std::filesystem::create_directories(scratch.Path("client"));
  const std::string masthead = scratch.Path("client/ActionSite.apmm");
  // The folder exists but the file does not, and this gives the empty answers without raising.
  EXPECT_EQ(SiteSerialNumberStandIn(), 0u);
  EXPECT_EQ(MinimumSupportedRelayLevelStandIn().Text(), UText<UTF8>(""));

  const struct {
    const char* headers;
    std::uint32_t serial;
    const char* level;
  } cases[] = {
      {"x-plomet-site-serial-number: 77\r\nx-vyd-minimum-supported-relay-level: 9.5\r\n", 77,
       "9.5"},
      {"x-plomet-site-serial-number: 7x\r\n", 0, ""},
      {"x-plomet-site-serial-number: 4294967296\r\n", 0, ""},
      {"x-other: 1\r\n", 0, ""},
  };
  // The rounds share the same functions, so the 0 and the empty level after the first round also
  // show that 77 and "9.5" are not kept once the file is replaced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    std::filesystem::remove(masthead);
    WriteFile(masthead, Masthead(c.headers));
    EXPECT_EQ(SiteSerialNumberStandIn(), c.serial);
    EXPECT_EQ(MinimumSupportedRelayLevelStandIn().Text(), UText<UTF8>(c.level));
  }
}

}  // namespace
