#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// The published digests of "abc".
const std::pair<std::int32_t, const char*> kDigestsOfABC[] = {
    {kMD5NID, "900150983cd24fb0d6963f7d28e17f72"},
    {kSHA1NID, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {kSHA224NID, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {kSHA256NID, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {kSHA384NID,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c82"
     "5a7"},
    {kSHA512NID,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd454d4423643ce80e2a9ac94fa54ca49f"},
};

class OpenSSLHashReceiverTest : public testing::Test {
 protected:
  void SetUp() override { StartOpenSSLForTest(); }
};

TEST_F(OpenSSLHashReceiverTest, EachAlgorithmGivesItsPublishedDigest) {
  for (const auto& [nid, hex] : kDigestsOfABC) {
    SCOPED_TRACE(nid);
    const OpenSSLHashValue value = HashBytes(DigestForNID(nid), "abc");
    EXPECT_EQ(value.ToHexStdString(), hex);
    EXPECT_EQ(value.AlgorithmNID(), nid);
  }
  EXPECT_EQ(DigestForNID(5), nullptr);
  EXPECT_EQ(DigestForName("SHA-256"), SHA256Digest());
  EXPECT_EQ(DigestForName("rsa-sha1"), SHA1Digest());
}

// The published HMAC-SHA-256 cases: a key shorter than the block and one longer (hashed first).
TEST_F(OpenSSLHashReceiverTest, HMACGivesThePublishedValues) {
  const OpenSSLHashValue shortKey =
      HMACBytes(SHA256Digest(), "Jefe", "what do ya want for nothing?");
  EXPECT_EQ(shortKey.ToHexStdString(),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(shortKey.AlgorithmNID(), kSHA256NID);
  EXPECT_EQ(HMACBytes(SHA256Digest(), std::string(131, '\xaa'),
                      "Test Using Larger Than Block-Size Key - Hash Key First")
                .ToHexStdString(),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// One pass computes all six, whatever the blocks the bytes arrive in.
TEST_F(OpenSSLHashReceiverTest, HashSetDigestsOnePassInBlocks) {
  HashSet all;
  HashAlgorithmSet algorithms;
  for (const auto& [nid, hex] : kDigestsOfABC) {
    algorithms.Add(nid);
  }
  all.SetAlgorithms(algorithms);
  all.Begin();
  all.Write("a", "a" + 1);
  all.Write("bc", "bc" + 0);
  all.Write("bc", "bc" + 2);
  all.End();
  for (const auto& [nid, hex] : kDigestsOfABC) {
    SCOPED_TRACE(nid);
    ASSERT_NE(all.Receiver(nid), nullptr);
    EXPECT_EQ(all.Receiver(nid)->HashValue().ToHexStdString(), hex);
  }
  EXPECT_EQ(all.Receiver(kSHA1NID + 1), nullptr);
}

TEST_F(OpenSSLHashReceiverTest, EachBeginStartsANewDigest) {
  OpenSSLHashReceiver receiver(kSHA256NID);
  EXPECT_THROW(receiver.HashValue(), BIOReadFailed);
  receiver.Begin();
  receiver.Write("xyz", "xyz" + 3);
  receiver.End();
  const OpenSSLHashValue first = receiver.HashValue();
  EXPECT_EQ(receiver.HashValue(), first);

  receiver.Begin();
  receiver.Write("abc", "abc" + 3);
  receiver.End();
  EXPECT_EQ(receiver.HashValue().ToHexStdString(), kDigestsOfABC[3].second);
  EXPECT_NE(receiver.HashValue(), first);
}

TEST_F(OpenSSLHashReceiverTest, AReceiverWithoutDigestFailsAtBegin) {
  OpenSSLHashReceiver unknown(5);
  EXPECT_THROW(unknown.Begin(), NewDigestBIOFailed);
  EXPECT_THROW(unknown.HashValue(), OpenSSLBadHashValueAlgorithm);
}

TEST_F(OpenSSLHashReceiverTest, FilesAreDigestedWhole) {
  const ScratchDirectory scratch;
  WriteFile(scratch.Path("abc"), "abc");
  EXPECT_EQ(ComputeOpenSSLHash(scratch.Location("abc"), SHA1Digest()).ToHexStdString(),
            kDigestsOfABC[1].second);
  EXPECT_THROW(ComputeOpenSSLHash(scratch.Location("missing"), SHA1Digest()), FileIOError);

  HashSet two;
  ComputeHashes(scratch.Location("abc"), HashAlgorithmSet(kMD5NID, 0), two);
  EXPECT_EQ(two.Algorithms(), HashAlgorithmSet(kMD5NID));
  EXPECT_EQ(two.Receiver(kMD5NID)->HashValue().ToHexStdString(), kDigestsOfABC[0].second);
}

}  // namespace
