/*
 * Exercises DownloadState on a freshly started database with a fake clock: status changes, due and
 * suspended lists, look-ups by digest, retry counts, indexed columns and writes limited by a room.
 * The tests change rows through the state's own methods, which stamp or compare times from the
 * clock, and check them through its getters. Raw SQL is used where the stored form itself matters
 * or where a value must be planted that the methods would not write.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/State/Errors.h"
#include "Relay/Downloads/State/tests/DownloadStateTestSupport.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "tests/fakes/BudgetRoom.h"
#include "tests/fakes/RecordingLogWriter.h"

namespace {

using ::testing::ElementsAre;
using Status = DownloadStateStatus;
using T = DownloadRequestTarget;

constexpr std::int64_t kMinute = kMicrosecondsPerMinute;
const std::string kSHA1OfABC = "a9993e364706816aba3e25717850c26c9cd0d89d";

OpenSSLHashValue SHA1(const std::string& hex = kSHA1OfABC) {
  return HashValueFromHex(hex, kSHA1NID);
}

// Compares targets by their formatted text, so one expected string checks the action, index,
// digest, size and URL together.
std::vector<std::string> Texts(const std::vector<DownloadRequestTarget>& targets) {
  std::vector<std::string> texts;
  for (const DownloadRequestTarget& target : targets) {
    texts.push_back(FormatDownloadRequestTarget(target).Text().StdString());
  }
  return texts;
}

// The base classes are built before the members, so the scratch folder and the fake clock are in
// place when the initializer of state calls StartedState. That runs the start-up first, because
// the connection opened next expects the tables to exist.
struct DownloadStateTest : ::testing::Test, DownloadStateFixture {
  DownloadState StartedState() {
    StartUp();
    return DownloadState(DatabasePath());
  }
  DownloadState state = StartedState();

  // Leaves the error and the retry count at the record's defaults, so a test sets just the status
  // and the time.
  DownloadStateRecord Record(Status status, Time lastUpdate) {
    DownloadStateRecord record;
    record.status = status;
    record.lastUpdate = lastUpdate;
    return record;
  }
};

// Every (current, new) pair: allowed ones are written, refused ones raise with both names and
// leave the row as it was. A target without a row takes any status.
TEST_F(DownloadStateTest, EveryStatusChangeFollowsTheTable) {
  // The row is the current status and the character position the new one. Row 2, "0011101", lets
  // DOWNLOADING go to DOWNLOADING (2), COMPLETED (3), FAILED (4) and SUSPENDED (6), and refuses
  // the other three.
  const char* const kAllowed[7] = {
      // NEW, REQUEST_SUBMITTED, DOWNLOADING, COMPLETED, FAILED, QUEUED, SUSPENDED as new status
      "0100110", "0100110", "0011101", "0100110", "0100110", "0011101", "0000110",
  };
  const Time start = clock.WallMicroseconds();
  for (std::uint32_t from = 0; from < 7; ++from) {
    for (std::uint32_t to = 0; to < 7; ++to) {
      const std::string pair = std::string(DownloadStateStatusName(Status(from)).View()) + " -> " +
                               std::string(DownloadStateStatusName(Status(to)).View());
      SCOPED_TRACE(pair);
      // Each pair gets its own key, so the first SetState meets no row and can plant any starting
      // status, even one that the table would not let a row reach.
      const T target = T::Indexed(from + 1, to + 1, "u");
      state.SetState(target, Record(Status(from), start));
      // Moves the time away from start, so the checks on lastUpdate can tell a written row from an
      // untouched one.
      clock.Advance(kMicrosecondsPerSecond);
      if (kAllowed[from][to] == '1') {
        state.SetState(target, Record(Status(to), clock.WallMicroseconds()));
        EXPECT_EQ(state.GetState(target)->status, Status(to));
        EXPECT_EQ(state.GetState(target)->lastUpdate, clock.WallMicroseconds());
      } else {
        try {
          state.SetState(target, Record(Status(to), clock.WallMicroseconds()));
          ADD_FAILURE() << "allowed";
        } catch (const InvalidDownloadStateChange& refused) {
          EXPECT_EQ(refused.Message().StdString(), "Invalid download state change (" + pair + ")");
        }
        EXPECT_EQ(state.GetState(target)->status, Status(from));
        EXPECT_EQ(state.GetState(target)->lastUpdate, start);
      }
    }
  }
}

TEST_F(DownloadStateTest, ChangesAreLoggedAndRequeuingClearsTheErrorButNotTheRetries) {
  LogManagerRecording log{kDebugChannel};
  const T target = T::URLRequest(17);
  state.SetQueued(target);
  state.SetDownloading(target);
  state.SetFailed(target, DownloadErrorRecord{0, "refused"});
  // The retries are raised while the download is FAILED, so the later requeue has a count that it
  // could wrongly clear.
  for (int i = 0; i < 3; ++i) {
    state.IncrementRetryCount(target);
  }
  EXPECT_EQ(state.GetState(target)->error->message, "refused");
  state.SetQueued(target);
  const std::optional<DownloadStateRecord> record = state.GetState(target);
  EXPECT_FALSE(record->error.has_value());
  EXPECT_EQ(record->retryCount, 3u);
  EXPECT_THAT(Rows("select quote(ErrorCode) || quote(ErrorString) from URL_REQUESTS"),
              ElementsAre("NULLNULL"));
  const std::string text = "{aid=17,index=null,sha1=null,size=null,url=null}";
  // The list must match exactly, so it also shows that the three retry increments log nothing
  // here. The failure adds a second message with its reason, after the one for the status change.
  EXPECT_THAT(log.Messages(),
              ElementsAre("DownloadState: download " + text + " changed from no state to QUEUED",
                          "DownloadState: download " + text + " changed from QUEUED to DOWNLOADING",
                          "DownloadState: download " + text + " changed from DOWNLOADING to FAILED",
                          "Download failed: aid=17,index=null,sha1=null,size=null,url=null "
                          "\nReason: refused",
                          "DownloadState: download " + text + " changed from FAILED to QUEUED"));
}

TEST_F(DownloadStateTest, DueDownloadsAreNewOrFailedAndWaitedForTheirInterval) {
  const Time now = clock.WallMicroseconds();
  const T dynamic = T::Dynamic(3, SHA1(), 10, "http://h/d");
  // An update time one second ahead of the clock still counts as due, so a clock that was set back
  // does not hold the download up.
  state.SetState(T::Indexed(2, 1, "u"), Record(Status::kFailed, now + kMicrosecondsPerSecond));
  // Exactly one interval old: the limit is inclusive, so this one is due, while action 4 below is
  // one second short and is not.
  state.SetState(dynamic, Record(Status::kFailed, now - 10 * kMinute));
  state.SetState(T::Indexed(4, 1, "u"),
                 Record(Status::kFailed, now - 10 * kMinute + kMicrosecondsPerSecond));
  state.SetState(T::URLRequest(5), Record(Status::kFailed, now - 60 * kMinute));
  // Old enough to be due, but the stop mark takes it out of the list.
  state.StopRetrying(T::URLRequest(5));
  state.SetState(T::URLRequest(6), Record(Status::kCompleted, now - 60 * kMinute));
  // A NEW download is due at once, although it was updated just now.
  state.SetNew(T::URLRequest(1));
  state.SetState(T::URLRequest(7), Record(Status::kFailed, now - 60 * kMinute));
  // Five retries reach the limit of 5 passed below, so action 7 is left out despite its age.
  for (int i = 0; i < 5; ++i) {
    state.IncrementRetryCount(T::URLRequest(7));
  }
  EXPECT_THAT(
      Texts(state.GetDueDownloads(5, 10 * kMinute)),
      ElementsAre("aid=1,index=null,sha1=null,size=null,url=null",
                  "aid=2,index=1,sha1=null,size=null,url=u",
                  "aid=3,index=null,sha1=" + kSHA1OfABC + ",size=10,url=http%3a%2f%2fh%2fd"));
  EXPECT_THAT(Texts(state.GetSuspendedDownloads()), ElementsAre());
}

TEST_F(DownloadStateTest, DynamicLookUpsSeeOnlyTheLastWeek) {
  // The rows share action and digest and differ in URL, which is part of the key; with equal URLs
  // they would collapse into one row.
  for (std::uint32_t i = 0; i < 25; ++i) {
    state.SetQueued(T::Dynamic(9, SHA1(), i, "u" + std::to_string(i)));
  }
  // The look-up by action stops at 20 of the 25 rows; the look-ups by CRC and by hash further down
  // return all 25.
  EXPECT_EQ(state.GetRecentDynamicDownloads(9).size(), 20u);
  const T old = T::Dynamic(10, SHA1("00ff"), 1, "u");
  // Eight days old, one day outside the window, and with a digest of its own so that an empty
  // result can only mean this row was passed over.
  state.SetState(old, Record(Status::kQueued, clock.WallMicroseconds() - 8 * kMicrosecondsPerDay));
  EXPECT_TRUE(state.FindDynamicDownloadsByCRC(DownloadStateCRC(SHA1("00ff"))).empty());
  EXPECT_TRUE(state.FindDynamicDownloadsByHash(SHA1("00ff")).empty());
  EXPECT_EQ(state.FindDynamicDownloadsByCRC(DownloadStateCRC(SHA1())).size(), 25u);
  EXPECT_EQ(state.FindDynamicDownloadsByHash(SHA1()).size(), 25u);
  // The column is declared TEXT, but the digests are bound as raw bytes and stay blobs.
  EXPECT_THAT(Rows("select distinct typeof(HashValue) from DYNAMIC_DOWNLOADS"),
              ElementsAre("blob"));
}

TEST_F(DownloadStateTest, RetryCountsOfADigestAreSharedByEveryAction) {
  const T mine = T::Dynamic(1, SHA1(), 3, "a");
  const T theirs = T::Dynamic(2, SHA1(), 3, "b");
  state.SetQueued(mine);
  state.SetQueued(theirs);
  state.IncrementRetryCount(mine);
  EXPECT_EQ(state.GetState(theirs)->retryCount, 1u);
  state.StopRetrying(theirs);
  // 4294967295, the largest 32-bit value, is the stop mark. It was set through the other action's
  // target and shows here because the digest is the same; the reset below spreads in the same way.
  EXPECT_EQ(state.GetState(mine)->retryCount, 4294967295u);
  state.ResetRetryCount(mine);
  EXPECT_EQ(state.GetState(theirs)->retryCount, 0u);
}

TEST_F(DownloadStateTest, AStoredValueBeyondThirtyTwoBitsIsRefused) {
  state.SetQueued(T::URLRequest(1));
  // 2 to the power 32, one above the stop mark and the smallest value with an upper bit set. It is
  // written with raw SQL to plant it behind the state's back.
  Exec("update URL_REQUESTS set RetryCount = 4294967296");
  try {
    state.GetState(T::URLRequest(1));
    ADD_FAILURE() << "read";
  } catch (const DownloadStateValueOutOfRange& error) {
    EXPECT_EQ(error.Message().StdString(), "SQLite integer value out of range");
  }
}

TEST_F(DownloadStateTest, AnActionsIndexedDownloadsAreReplacedAndKeepTheirColumns) {
  state.ReplaceActionDownloads(4, {T::Indexed(4, 1, "a", SHA1(), 7), T::Indexed(4, 2, "b")});
  state.SetIndexedHash(4, 2, HashValueFromHex("00ff", kMD5NID));
  // The largest unsigned 64-bit value does not fit SQLite's signed integers as a positive number,
  // so this checks that it comes back unchanged.
  state.SetIndexedSize(4, 2, 18446744073709551615u);
  state.SetContentLength(4, 2, 12);
  // Row 2 has an MD5 digest, which the text shows as an added md5 field while sha1 stays null.
  EXPECT_THAT(Texts(state.GetIndexedDownloads(4)),
              ElementsAre("aid=4,index=1,sha1=" + kSHA1OfABC + ",size=7,url=a",
                          "aid=4,index=2,sha1=null,size=18446744073709551615,url=b,md5=00ff"));
  EXPECT_EQ(state.GetContentLength(4, 2), 12u);
  EXPECT_EQ(state.GetContentLength(4, 1), std::nullopt);
  EXPECT_EQ(state.GetIndexedHash(4, 1)->ToHexStdString(), kSHA1OfABC);
  // The new list replaces the old one and is not merged with it: index 2 disappears, and index 1
  // loses its earlier digest and size.
  state.ReplaceActionDownloads(4, {T::Indexed(4, 1, "c")});
  EXPECT_THAT(Texts(state.GetIndexedDownloads(4)),
              ElementsAre("aid=4,index=1,sha1=null,size=null,url=c"));
  EXPECT_THAT(state.GetActionIDs(), ElementsAre(4u));
}

// A retry of a digest counts on every action's row of it, but never past the stop mark: one more
// would leave the 32-bit range and make the stopped row unreadable.
TEST_F(DownloadStateTest, ARetryOfADigestLeavesAStoppedRowStopped) {
  const T mine = T::Dynamic(17, SHA1(), 10, UText<UTF8>("http://h/a"));
  const T other = T::Dynamic(18, SHA1(), 10, UText<UTF8>("http://h/b"));
  state.SetFailed(mine, DownloadErrorRecord{});
  state.SetFailed(other, DownloadErrorRecord{});
  // The digest is shared, so this marks both rows as stopped, and the increment that follows finds
  // both at 4294967295.
  state.StopRetrying(other);
  state.IncrementRetryCount(mine);
  EXPECT_EQ(state.GetState(other)->retryCount, 4294967295u);
  EXPECT_EQ(state.GetState(mine)->retryCount, 4294967295u);
  // A reset lifts the stop mark from both rows, after which one increment counts from 0 to 1 on
  // each.
  state.ResetRetryCount(mine);
  state.IncrementRetryCount(mine);
  EXPECT_EQ(state.GetState(other)->retryCount, 1u);
}

// A connection opened with a room takes what its writes add to the file and its journal from it;
// the write that finds it short raises the room's refusal and leaves no row.
TEST_F(DownloadStateTest, AConnectionWithARoomRecordsWithinItOnly) {
  // The room holds 262144 bytes. Each URL below is 4009 characters long, so about 65 would fill it
  // before any other page content is counted.
  BudgetRoom room(256 * 1024);
  DownloadState counted(DatabasePath(), kNoTimeLimit, room);
  counted.SetRequestSubmitted(T::URLRequest(1));
  EXPECT_GT(room.Taken(), 0u);
  const auto target = [](std::uint32_t action) {
    return T::Indexed(action, 1, UText<UTF8>("http://h/" + std::string(4000, 'u')));
  };
  // Some sixty rows fit; a thousand would not.
  std::uint32_t action = 2;
  // The counter is declared outside the loop and is raised only after a successful write. When the
  // exception leaves the loop, action names the refused row and action - 1 the last one stored.
  EXPECT_THROW(
      for (; action < 1000; ++action) { counted.SetRequestSubmitted(target(action)); },
      RoomRefusedForTest);
  // At least one long row must have fitted; otherwise action - 1 below would name a target that
  // was never written.
  EXPECT_GT(action, 2u);
  EXPECT_LT(action, 1000u);
  EXPECT_TRUE(state.GetState(target(action - 1)).has_value());
  EXPECT_FALSE(state.GetState(target(action)).has_value());
}

}  // namespace
