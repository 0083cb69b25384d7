#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <memory>
#include <string>

#include "Relay/ReportUpload/Uploads/Errors.h"
#include "Relay/ReportUpload/Uploads/LockedHashSet.h"
#include "Relay/ReportUpload/Uploads/LockedHashSetMap.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

constexpr char kKey[] = "a9993e364706816aba3e25717850c26c9cd0d89d";

void Write(LockedHashSet& holder, const std::string& bytes) {
  holder.Write(bytes.data(), bytes.data() + bytes.size());
}

std::string SHA1Hex(const std::string& bytes) {
  return HashBytes(SHA1Digest(), UText<UTF8>(bytes.data(), bytes.data() + bytes.size()))
      .ToHexStdString();
}

struct LockedHashSetMapTest : ::testing::Test {
  void SetUp() override { StartOpenSSLForTest(); }

  ScratchDirectory scratch;
  FakeClock clock;
  ScopedClock installed{clock};
  LockedHashSetMap map;
};

// An upload's digest goes on across chunks: a holder destroyed without End puts the state back
// idle with its digest so far, and the holder that ends it gets the digest of every byte and
// leaves no entry.
TEST_F(LockedHashSetMapTest, TheDigestRunsAcrossChunksAndEndRemovesTheState) {
  {
    const std::unique_ptr<LockedHashSet> first = map.Start(kKey, NID_sha1);
    first->Begin();
    Write(*first, "ab");
    EXPECT_THROW(first->HashValue(), HashCalculationNotFinished);
  }
  EXPECT_EQ(map.SizeForTest(), 1u);
  const std::unique_ptr<LockedHashSet> second = map.Open(kKey);
  second->Begin();
  Write(*second, "c");
  second->End();
  EXPECT_EQ(second->HashValue().ToHexStdString(), SHA1Hex("abc"));
  EXPECT_EQ(map.SizeForTest(), 0u);
  EXPECT_THROW(map.Open(kKey), GUIDNotInHashMap);
}

// A held state is refused to a second holder; Start on an idle key drops its partial digest.
TEST_F(LockedHashSetMapTest, AHeldStateIsRefusedAndAnIdleOneIsReplacedByStart) {
  std::unique_ptr<LockedHashSet> holder = map.Start(kKey, NID_sha1);
  holder->Begin();
  Write(*holder, "dropped");
  EXPECT_THROW(map.Open(kKey), LockedHashSetInUse);
  EXPECT_THROW(map.Start(kKey, NID_sha1), LockedHashSetInUse);
  holder.reset();

  const std::unique_ptr<LockedHashSet> fresh = map.Start(kKey, NID_sha1);
  fresh->Begin();
  Write(*fresh, "abc");
  fresh->End();
  EXPECT_EQ(fresh->HashValue().ToHexStdString(), SHA1Hex("abc"));
  EXPECT_THROW(map.Release(kKey), GUIDNotInHashMap);
  EXPECT_THROW(map.Finish(kKey), GUIDNotInHashMap);
}

// An entry idle for longer than CleanupHours goes at the next Finish of any upload; one used
// within the period stays. A holder whose state was pruned under it releases nothing of the map.
TEST_F(LockedHashSetMapTest, FinishPrunesStatesIdleLongerThanTheCleanupPeriod) {
  ASSERT_TRUE(
      WriteConfigurationNumber(kClientSettings, "VYDRelay", "UploadManager", "CleanupHours", 72));
  map.Start("old", NID_sha1);
  clock.Advance(2 * 3'600'000'000LL);
  map.Start("recent", NID_sha1);
  std::unique_ptr<LockedHashSet> held = map.Start("held", NID_sha256);
  clock.Advance(71 * 3'600'000'000LL);
  const std::unique_ptr<LockedHashSet> finishing = map.Start("finishing", NID_sha1);
  finishing->End();
  EXPECT_EQ(map.SizeForTest(), 2u);
  EXPECT_THROW(map.Open("old"), GUIDNotInHashMap);
  EXPECT_NO_THROW(map.Open("recent"));
  // "held" was last taken 71 h ago: still there, and still held.
  EXPECT_THROW(map.Open("held"), LockedHashSetInUse);

  clock.Advance(2 * 3'600'000'000LL);
  map.Start("other", NID_sha1)->End();
  // The held state was pruned by age; a new upload under its key is not released by the old
  // holder going away.
  const std::unique_ptr<LockedHashSet> replacement = map.Start("held", NID_sha1);
  held.reset();
  EXPECT_THROW(map.Open("held"), LockedHashSetInUse);
}

}  // namespace
