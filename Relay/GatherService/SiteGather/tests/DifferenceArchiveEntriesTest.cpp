#include <gtest/gtest.h>

#include <string>

#include "Relay/GatherService/SiteGather/DifferenceArchiveEntries.h"

namespace {

TEST(DifferenceArchiveEntriesTest, OnlyDifferenceNamesOfTheKindPass) {
  const std::string sha = "2219fecb861ae82ba2706e49a065c8d155e9f2a6";
  struct Case {
    std::string name;
    bool integral;
    bool manyVersion;
  };
  const Case cases[] = {
      {"__diffsite41", true, false},
      {"__diffsite0", true, false},
      {"__diffsite", false, false},
      {"__diffsite41x", false, false},
      {"__DIFFSITE41", false, false},
      {"__sdirlist", false, false},
      {"__mdirlist_" + sha, false, false},
      {"__alldiffs", false, false},
      {"__diffsite_" + sha + "_to_" + sha, false, true},
      {"__diffsite_" + sha + "_to_" + sha.substr(1), false, false},
      {"__diffsite_" + sha + "_TO_" + sha, false, false},
      {"__diffsite_" + sha.substr(0, 39) + "g_to_" + sha, false, false},
      {"__diffsite_" + sha + "_to_" + sha + "/x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDifferenceEntryName(UText<UTF8>(c.name), DifferenceEntryNames::kIntegral),
              c.integral);
    EXPECT_EQ(IsDifferenceEntryName(UText<UTF8>(c.name), DifferenceEntryNames::kManyVersion),
              c.manyVersion);
  }
}

}  // namespace
