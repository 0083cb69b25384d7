/*
 * Tests the answers to download pings for an action or a dynamic download's CRC, and the retry of
 * an action's failed downloads. Each test writes rows into the download state, calls the handler,
 * then runs one manager round and compares the queue's texts with the targets expected. Queued
 * targets stay in the queue from one check to the next, so later expectations in a test include
 * what earlier pings queued.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Relay/Downloads/Manager/DownloadAvailability.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "tests/fakes/RecordingLogWriter.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using T = DownloadRequestTarget;

struct DownloadAvailabilityTest : ::testing::Test, DownloadManagerFixture {
  DownloadAvailabilityTest() {
    settings.maxDownloadJobs = 0;  // queued targets stay visible in the queue
    // Comes after the job limit is set, so that the manager is made with no job places.
    Make();
  }
  // The targets the pings queued, after one round.
  std::vector<std::string> Queued() {
    manager->DoWork();
    return QueueTexts();
  }
  // Puts the bytes in the cache and returns their SHA-1, computed from a probe file with the same
  // content, so that a row given this digest matches a cached file. Each call overwrites the
  // probe.
  OpenSSLHashValue CachedSHA1(const std::string& bytes) {
    CacheBytes("f" + bytes, bytes);
    WriteFile(scratch.Path("probe"), bytes);
    return MakeSHA256AndSHA1Hashes(scratch.Location("probe"), nullptr).SHA1();
  }
};

TEST_F(DownloadAvailabilityTest, ActionPingsQueueWhatTheActionStillLacks) {
  LogManagerRecording log({kDebugChannel});
  EXPECT_FALSE(HandleActionDownloadPing(99, settings, cache, *manager));
  EXPECT_THAT(log.Messages(), ElementsAre("Download ping: Action 99"));
  EXPECT_THAT(Queued(), IsEmpty());

  // A URL request recorded as submitted is still lacking, so the ping answers false and queues it.
  state.SetRequestSubmitted(T::URLRequest(17));
  EXPECT_FALSE(HandleActionDownloadPing(17, settings, cache, *manager));
  EXPECT_THAT(Queued(), ElementsAre(Text(T::URLRequest(17))));

  const T one = T::Indexed(18, 1, UText<UTF8>("http://h/1"));
  const T two = T::Indexed(18, 2, UText<UTF8>("http://h/2"));
  state.ReplaceActionDownloads(18, {one, two});
  state.SetCompleted(T::URLRequest(18));
  state.SetIndexedHash(18, 1, CachedSHA1("one"));
  EXPECT_FALSE(HandleActionDownloadPing(18, settings, cache, *manager));
  // Both of the action's downloads, as recorded (the first with its digest), the cached one too.
  const std::vector<std::string> queued = Queued();
  // Three, because action 17's URL request from the earlier ping still waits at the front; the
  // next two are joined, so their order does not matter.
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_THAT(queued[1] + queued[2], ::testing::HasSubstr("aid=18,index=2,"));
  EXPECT_THAT(queued[1] + queued[2], ::testing::HasSubstr("aid=18,index=1,"));

  // An indexed row without a recorded digest is never available.
  const T own = T::Indexed(19, 1, UText<UTF8>("http://h/3"));
  state.ReplaceActionDownloads(19, {own});
  state.SetCompleted(T::URLRequest(19));
  EXPECT_FALSE(IsDownloadAvailable(own, state, cache));
  state.SetIndexedHash(19, 1, CachedSHA1("three"));
  // True now that the only download of the action has a recorded digest whose file is in the
  // cache.
  EXPECT_TRUE(HandleActionDownloadPing(19, settings, cache, *manager));
}

TEST_F(DownloadAvailabilityTest, DynamicPingsQueueOnlySubmittedOrFailedDownloads) {
  LogManagerRecording log({kDebugChannel});
  const OpenSSLHashValue digest = SHA1Hex("a9993e364706816aba3e25717850c26c9cd0d89d");
  const T queued = T::Dynamic(17, digest, 3, UText<UTF8>("http://h/q"));
  // Recorded as queued in the state only, so the empty queue below shows that the ping left it
  // alone.
  state.SetQueued(queued);
  EXPECT_FALSE(HandleDynamicDownloadPing(DownloadStateCRC(digest), settings, cache, *manager));
  EXPECT_THAT(Queued(), IsEmpty());

  // Shares its digest, and so its CRC, with the queued download of action 17; the ping must pick
  // out only this one.
  const T failed = T::Dynamic(18, digest, 3, UText<UTF8>("http://h/f"));
  state.SetFailed(failed, DownloadErrorRecord{});
  EXPECT_FALSE(HandleDynamicDownloadPing(DownloadStateCRC(digest), settings, cache, *manager));
  EXPECT_THAT(Queued(), ElementsAre(Text(failed)));

  clock.Advance(8 * 24 * 3600 * kMicrosecondsPerSecond);
  log.Messages();
  EXPECT_FALSE(HandleDynamicDownloadPing(2240495406u, settings, cache, *manager));
  EXPECT_THAT(log.Messages(),
              Contains("Received dynamic download notification for unknown CRC: 2240495406"));
}

TEST_F(DownloadAvailabilityTest, RetryingAnActionQueuesOnlyItsFailedDownloads) {
  const T failed = T::Indexed(17, 1, UText<UTF8>("http://h/1"));
  const T completed = T::Indexed(17, 2, UText<UTF8>("http://h/2"));
  state.ReplaceActionDownloads(17, {failed, completed});
  state.SetFailed(failed, DownloadErrorRecord{});
  state.SetQueued(completed);
  state.SetCompleted(completed);
  EXPECT_TRUE(RetryFailedActionDownloads(17, settings, *manager));
  EXPECT_THAT(Queued(), ElementsAre(Text(failed)));
  // Action 18 has no recorded downloads, so there is nothing to retry and the answer is false.
  EXPECT_FALSE(RetryFailedActionDownloads(18, settings, *manager));
}

}  // namespace
