#include <gtest/gtest.h>

#include "Shared/Portable/Vantreel/OpenSSL/ManyVersionSHA1.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"

namespace {

TEST(ManyVersionSHA1Test, DigestsTheTextForm) {
  StartOpenSSLForTest();
  EXPECT_EQ(ManyVersionSHA1(ManyVersion{1, 2}), "2219fecb861ae82ba2706e49a065c8d155e9f2a6");
  EXPECT_EQ(ManyVersionSHA1(ManyVersion{1, 2, 0}), "2219fecb861ae82ba2706e49a065c8d155e9f2a6");
  EXPECT_EQ(ManyVersionSHA1(ManyVersion{}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
