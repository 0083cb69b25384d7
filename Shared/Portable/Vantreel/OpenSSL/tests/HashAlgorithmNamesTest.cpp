#include <gtest/gtest.h>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"

namespace {

TEST(HashAlgorithmNamesTest, NamesAreReadLeniently) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"SHA-256", 672},    {"rsa-sha1", 64},    {"pgp-md5", 4},       {"Sha512", 674},
      {"PGP-SHA512", 674}, {"Sha224", 675},     {"rsa-sha-384", 673}, {"MD5", 4},
      {"sha", 0},          {"sha2", 0},         {"sha1 ", 0},         {"", 0},
      {"sha-1 ", 0},       {"sha 1", 0},        {"sha--1", 0},        {"md5x", 0},
      {"pgp-", 0},         {"pgp-rsa-sha1", 0}, {"xsha1", 0},
  };
  for (const auto& [name, nid] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DigestNIDFromName(name), nid);
    EXPECT_EQ(IsKnownHashAlgorithmName(name), nid != 0);
  }
}

TEST(HashAlgorithmNamesTest, OnlyTheSixNIDsHaveNames) {
  EXPECT_EQ(HashAlgorithmName(675), "sha224");
  EXPECT_EQ(HashAlgorithmNIDFromName("Sha-384"), 673);
  EXPECT_FALSE(IsKnownHashAlgorithm(0));
  EXPECT_FALSE(IsKnownHashAlgorithm(5));
  try {
    HashAlgorithmName(5);
    ADD_FAILURE();
  } catch (const InvalidHashAlgorithmNID& failure) {
    EXPECT_STREQ(failure.what(), "Invalid hash algorithm NID (5)");
  }
  try {
    HashAlgorithmNIDFromName("whirlpool");
    ADD_FAILURE();
  } catch (const OpenSSLBadHashValueAlgorithm& failure) {
    EXPECT_STREQ(failure.what(), "Bad OpenSSLHashValue algorithm NID (0)");
  }
}

}  // namespace
