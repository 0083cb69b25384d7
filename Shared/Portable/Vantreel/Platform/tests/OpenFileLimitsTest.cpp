#include <gtest/gtest.h>
#include <sys/resource.h>

#include "Shared/Portable/Vantreel/Platform/OpenFileLimits.h"
#include "tests/fakes/SocketTestSupport.h"

namespace {

// The soft limit goes up to what is wanted, never above the hard limit, and never down.
TEST(OpenFileLimitsTest, RaisesTheSoftLimitUpToTheHardLimitAndNeverLowersIt) {
  const rlim_t hard = SoftOpenFileLimit::Current().rlim_max;
  if (hard != RLIM_INFINITY && hard < 600) {
    GTEST_SKIP() << "the hard open-file limit " << hard << " is below what the test needs";
  }
  const SoftOpenFileLimit lowered(256);

  EXPECT_EQ(RaiseOpenFileLimit(512), 512u);
  EXPECT_EQ(SoftOpenFileLimit::Current().rlim_cur, 512u);
  EXPECT_EQ(RaiseOpenFileLimit(300), 512u);
  EXPECT_EQ(SoftOpenFileLimit::Current().rlim_cur, 512u);
  if (hard != RLIM_INFINITY) {
    EXPECT_EQ(RaiseOpenFileLimit(static_cast<std::uint64_t>(hard) + 1000), hard);
    EXPECT_EQ(SoftOpenFileLimit::Current().rlim_cur, hard);
  }
}

}  // namespace
