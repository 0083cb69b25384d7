/*
 * Checks that binding a callable under a name hands back that same callable, and that a name bound
 * twice is listed once, in sorted order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Relay/StandIns.h"

namespace {

TEST(StandInsTest, BindingNotesEachNameOnceAndHandsTheCallableOn) {
  const std::function<int()> bound = BindStandIn("ZZ Test Operation", [] { return 7; });
  BindStandIn("ZZ Test Operation", [] { return 8; });
  EXPECT_EQ(bound(), 7);
  const std::vector<std::string> names = StandInNamesForTest();
  EXPECT_EQ(std::count(names.begin(), names.end(), "ZZ Test Operation"), 1);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
