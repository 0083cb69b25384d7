/*
 * Hashes one password, then checks which passwords and damaged forms match the result, and
 * compares plain secrets. Hashing the same password twice gives different text, so a stored form
 * has to be checked through MatchesSaltedPasswordHash, not by hashing again and comparing.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/SaltedPasswordHash.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"

namespace {

// A stored form matches its password alone, each is salted afresh, and a form damaged anywhere
// matches nothing.
TEST(SaltedPasswordHashTest, AStoredFormMatchesItsPasswordAlone) {
  StartOpenSSLForTest();
  const std::string stored = MakeSaltedPasswordHash("beta").Text().StdString();
  ASSERT_EQ(stored.size(), 8u + 64u);
  EXPECT_EQ(stored.substr(0, 8), "{sha256}");
  EXPECT_NE(MakeSaltedPasswordHash("beta").Text().StdString(), stored);
  EXPECT_TRUE(MatchesSaltedPasswordHash(stored, "beta"));
  for (const char* other : {"Beta", "bet", "betaa", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(MatchesSaltedPasswordHash(stored, other));
  }
  std::string flipped = stored;
  // Index 40 lies past the 8-character prefix, and an A becomes B, so the character is sure to
  // change.
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(MatchesSaltedPasswordHash(flipped, "beta"));
  EXPECT_FALSE(MatchesSaltedPasswordHash(stored.substr(0, 71), "beta"));
  EXPECT_FALSE(MatchesSaltedPasswordHash("beta", "beta"));
}

TEST(SaltedPasswordHashTest, SecretsAreEqualByEveryByteAndTheLength) {
  StartOpenSSLForTest();
  EXPECT_TRUE(SecretsEqual("s3cret", "s3cret"));
  EXPECT_TRUE(SecretsEqual("", ""));
  EXPECT_FALSE(SecretsEqual("s3cret", "s3cre"));
  EXPECT_FALSE(SecretsEqual("s3cret", "S3cret"));
  // The explicit length 3 keeps the embedded NUL; a comparison stopping there would see "a" twice
  // and call them equal.
  const std::string a("a\0b", 3);
  const std::string b("a\0c", 3);
  EXPECT_FALSE(SecretsEqual(UText<UTF8>(a), UText<UTF8>(b)));
}

}  // namespace
