#include <gtest/gtest.h>

#include <utility>

#include "Shared/Portable/Vantreel/Platform/ImpersonationGuard.h"

namespace {

// A moved-from guard that kept its flag would end the impersonation a second time.
TEST(ImpersonationGuardTest, MovingHandsTheEndOver) {
  ImpersonationGuard first(true);
  ImpersonationGuard second(std::move(first));
  EXPECT_FALSE(first.IsImpersonating());
  EXPECT_TRUE(second.IsImpersonating());

  ImpersonationGuard third(false);
  third = std::move(second);
  EXPECT_FALSE(second.IsImpersonating());
  EXPECT_TRUE(third.IsImpersonating());

  bool impersonating = true;
  RevertImpersonation(impersonating);
  EXPECT_FALSE(impersonating);
}

}  // namespace
