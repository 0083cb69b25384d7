#include <gtest/gtest.h>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/MappedHashes.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

const char* const kSHA1OfABC = "a9993e364706816aba3e25717850c26c9cd0d89d";
const char* const kSHA256OfABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class MappedHashesTest : public testing::Test {
 protected:
  void SetUp() override {
    StartOpenSSLForTest();
    WriteFile(scratch_.Path("abc"), "abc");
  }
  FileLocation File() const { return scratch_.Location("abc"); }

  ScratchDirectory scratch_;
};

TEST_F(MappedHashesTest, WithoutAKnownValueBothAreComputed) {
  const MappedHashes hashes = MakeSHA256AndSHA1Hashes(File(), nullptr);
  EXPECT_EQ(hashes.SHA256().ToHexStdString(), kSHA256OfABC);
  EXPECT_EQ(hashes.SHA1().ToHexStdString(), kSHA1OfABC);
  EXPECT_TRUE(hashes.Matches(HashValueFromHex(kSHA1OfABC, kSHA1NID)));
  EXPECT_FALSE(hashes.Matches(HashValueFromHex(kSHA256OfABC, kSHA1NID)));
  EXPECT_FALSE(hashes.Matches(HashValueFromHex(kSHA256OfABC, kSHA512NID)));
  EXPECT_EQ(hashes.Get(HashValueFromHex("00", kSHA256NID)), hashes.SHA256());
  EXPECT_THROW(hashes.Get(HashValueFromHex("00", kMD5NID)), NoSuchMappedHash);
}

// A known value is trusted as it is (it was checked elsewhere); only the other is computed.
TEST_F(MappedHashesTest, AKnownValueIsKeptAndTheOtherComputed) {
  const OpenSSLHashValue claimedSHA256 = HashValueFromHex("0102", kSHA256NID);
  const MappedHashes fromSHA256 = MakeSHA256AndSHA1Hashes(File(), &claimedSHA256);
  EXPECT_EQ(fromSHA256.SHA256(), claimedSHA256);
  EXPECT_EQ(fromSHA256.SHA1().ToHexStdString(), kSHA1OfABC);

  const OpenSSLHashValue claimedSHA1 = HashValueFromHex("0304", kSHA1NID);
  const MappedHashes fromSHA1 = MakeSHA256AndSHA1Hashes(File(), &claimedSHA1);
  EXPECT_EQ(fromSHA1.SHA1(), claimedSHA1);
  EXPECT_EQ(fromSHA1.SHA256().ToHexStdString(), kSHA256OfABC);

  const OpenSSLHashValue md5 = HashValueFromHex("900150983cd24fb0d6963f7d28e17f72", kMD5NID);
  const MappedHashes fromMD5 = MakeSHA256AndSHA1Hashes(File(), &md5);
  EXPECT_FALSE(fromMD5.sha256);
  EXPECT_FALSE(fromMD5.sha1);
  EXPECT_THROW(fromMD5.SHA1(), NoSuchMappedHash);
  EXPECT_FALSE(fromMD5.Matches(md5));
}

}  // namespace
