#include <gtest/gtest.h>
#include <sys/resource.h>

#include "Shared/Portable/Vantreel/Platform/OpenFileLimits.h"

namespace {

// The process's open-file limits, put back at the end of the test.
class SavedOpenFileLimit {
 public:
  SavedOpenFileLimit() { EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  ~SavedOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SavedOpenFileLimit(const SavedOpenFileLimit&) = delete;
  SavedOpenFileLimit& operator=(const SavedOpenFileLimit&) = delete;

  const rlimit& Saved() const { return saved_; }
  static void SetSoft(rlim_t soft) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  static rlim_t Soft() {
    rlimit limit{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    return limit.rlim_cur;
  }

 private:
  rlimit saved_{};
};

// The soft limit goes up to what is wanted, never above the hard limit, and never down.
TEST(OpenFileLimitsTest, RaisesTheSoftLimitUpToTheHardLimitAndNeverLowersIt) {
  const SavedOpenFileLimit saved;
  const rlim_t hard = saved.Saved().rlim_max;
  if (hard != RLIM_INFINITY && hard < 600) {
    GTEST_SKIP() << "the hard open-file limit " << hard << " is below what the test needs";
  }
  SavedOpenFileLimit::SetSoft(256);

  EXPECT_EQ(RaiseOpenFileLimit(512), 512u);
  EXPECT_EQ(SavedOpenFileLimit::Soft(), 512u);
  EXPECT_EQ(RaiseOpenFileLimit(300), 512u);
  EXPECT_EQ(SavedOpenFileLimit::Soft(), 512u);
  if (hard != RLIM_INFINITY) {
    EXPECT_EQ(RaiseOpenFileLimit(static_cast<std::uint64_t>(hard) + 1000), hard);
    EXPECT_EQ(SavedOpenFileLimit::Soft(), hard);
  }
}

}  // namespace
