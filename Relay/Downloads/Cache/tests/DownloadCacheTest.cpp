/*
 * Drives the download cache over real files in a scratch folder and a real SQLite file, with the
 * wall clock faked so that ages are exact. A test usually writes a file into the folder, lets a
 * synchronisation index it, and then checks the entries, the folder and the table, the last
 * through a connection of its own. Time is moved before a file is placed or looked up, because the
 * clock's value at that moment becomes the entry's last use, which decides eviction. Commits are
 * traced or made to fail through a watcher that the fixture lends to its caches. The last two
 * tests bring in a second thread, to show that opening a file does not hold the lock and that the
 * index still matches the folder after evictions during serving.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/Cache/DownloadCacheCommitWatcher.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/MappedHashes.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Errors.h"
#include "Shared/Portable/Vantreel/SQLite/SchemaText.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/HeapCount.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Times and ages are in microseconds. The day is also the minimum age the tests give their caches,
// so a file last used 25 hours ago may be evicted at a total where one used an hour ago is spared.
constexpr std::int64_t kHour = kMicrosecondsPerHour;
constexpr std::int64_t kDay = kMicrosecondsPerDay;

// The schema is compared as text, so the runs of blanks between the columns count: one blank more
// is enough for the cache to throw the database away.
const std::string kSchema =
    "CREATE TABLE FILES(    Path         TEXT    NOT NULL,    SHA1         TEXT    NOT NULL,    "
    "SHA256       TEXT    NOT NULL,    Size         INTEGER NOT NULL,    LastIndexed  INTEGER NOT "
    "NULL,    LastAccessed INTEGER NOT NULL);";

OpenSSLHashValue Digest(std::int32_t nid, const std::string& content) {
  return HashBytes(DigestForNID(nid), UText<UTF8>(content));
}

// The digests come from the string, not from a file, so a test that adds a file must write exactly
// these bytes to it for the pair to be true.
MappedHashes Pair(const std::string& content) {
  MappedHashes hashes;
  hashes.sha1 = ClonePtr<OpenSSLHashValue>(Digest(kSHA1NID, content));
  hashes.sha256 = ClonePtr<OpenSSLHashValue>(Digest(kSHA256NID, content));
  return hashes;
}

// Reads the table through a separate connection, so it sees what has been committed and not what a
// cache holds in memory. Each row becomes one string with a bar after each column, which lets two
// states of the table be compared whole.
std::vector<std::string> Rows(const FileLocation& database) {
  SQLite::Database connection = SQLite::OpenDatabase(database, kNoTimeLimit, UncountedTestRoom());
  SQLite::Statement query = SQLite::Prepare(
      connection, "select Path, SHA1, SHA256, Size, LastIndexed, LastAccessed from FILES");
  std::vector<std::string> rows;
  SQLite::StepCursor cursor(query);
  // The first step comes before the first check for the end, so an empty table gives an empty
  // vector.
  for (SQLite::Statement::Step(cursor); !cursor.IsDone(); SQLite::Statement::Step(cursor)) {
    std::string row;
    for (int column = 0; column < 6; ++column) {
      row += std::string(SQLite::ColumnText(query, column)) + "|";
    }
    rows.push_back(row);
  }
  return rows;
}

std::string Schema(const FileLocation& database) {
  SQLite::Database connection = SQLite::OpenDatabase(database, kNoTimeLimit, UncountedTestRoom());
  return SQLite::GetSchemaText(connection).Text().StdString();
}

// Records each statement a traced connection runs into the vector it was given.
int RecordStatement(unsigned, void* statements, void* statement, void*) {
  // For this kind of trace event SQLite passes the prepared statement as the third argument. Its
  // text is taken as it was prepared, with no bound values filled in, so a repeated insert records
  // the same text each time.
  static_cast<std::vector<std::string>*>(statements)
      ->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
  return 0;
}

// Members are built in the order declared: the scratch folder before the database path inside it,
// and the clock before the guard that installs it. The caches are locals of the test bodies, so
// they are gone before the watcher they borrow, which their destructors still use for a last
// commit.
class DownloadCacheTest : public ::testing::Test {
 protected:
  DownloadCacheTest() : installed_(clock_) {
    StartOpenSSLForTest();
    std::filesystem::create_directory(scratch_.Path("sha1"));
    std::filesystem::create_directory(scratch_.Path("in"));
  }

  // The default limit of 2^30 bytes is far above what these tests write, so nothing is evicted
  // unless a test passes a smaller one.
  std::unique_ptr<DownloadCache> MakeCache(std::uint64_t limit = 1u << 30) {
    return std::make_unique<DownloadCache>(scratch_.Location("sha1"), database_, limit, kDay,
                                           &commits_);
  }
  // A cache over an empty folder and no database, for each case of a table.
  std::unique_ptr<DownloadCache> MakeEmptyCache(std::uint64_t limit) {
    // An earlier cache on the same paths must already be destroyed, since its destructor commits
    // and would put its rows back. The loops keep to this by holding the cache as a local of the
    // loop body. The database goes too, or the new cache would load entries for files that no
    // longer exist.
    std::filesystem::remove_all(scratch_.Path("sha1"));
    std::filesystem::remove(database_.Text().StdString());
    std::filesystem::create_directory(scratch_.Path("sha1"));
    return MakeCache(limit);
  }
  // Each entry's file name and the time it was last used.
  static std::vector<std::pair<std::string, Time>> Uses(const DownloadCache& cache) {
    std::vector<std::pair<std::string, Time>> uses;
    for (const DownloadCacheEntry& entry : cache.Entries()) {
      uses.emplace_back(entry.path.Name().Text().StdString(), entry.lastAccessed);
    }
    return uses;
  }
  std::string Cached(const std::string& name) const { return scratch_.Path("sha1/" + name); }
  // A file written into the cache folder and indexed by a synchronisation.
  void Place(DownloadCache& cache, const std::string& name, const std::string& content) {
    // The entry's last use is the fake clock's time at this call, so set the clock first. The
    // synchronisation covers the whole folder and runs a clean-up itself once the total is above
    // twice the limit, so placing a file can evict others.
    WriteFile(Cached(name), content);
    cache.Synchronize(stop_);
  }

  ScratchDirectory scratch_;
  FakeClock clock_;
  ScopedClock installed_;
  Event stop_;
  FileLocation database_ = scratch_.Location("DownloadCache.db");
  // The caches' commits: traced into `traced` while it is set, the next one failed before
  // "commit transaction" while `failNext` is set.
  struct Commits : DownloadCacheCommitWatcher {
    // Tracing starts as a connection is opened, so setting the vector affects only commits that
    // begin afterwards.
    void Opened(sqlite3* connection) override {
      if (traced != nullptr) {
        sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, RecordStatement, traced);
      }
    }
    void BeforeCommit() override {
      // The exchange disarms the failure as it fires: one commit fails and the next, such as the
      // one in the cache's destructor, goes through. The flag is atomic, so testing and clearing
      // it is one step.
      if (failNext.exchange(false)) {
        throw SQLite::Error(1, "injected commit failure");
      }
    }
    std::vector<std::string>* traced = nullptr;
    std::atomic<bool> failNext{false};
  } commits_;
};

TEST_F(DownloadCacheTest, ANewDatabaseGetsTheSchema) {
  LogRecorder log;
  // The cache is a temporary and is destroyed at once, so its final commit has run too. The single
  // line expected on the channel therefore also shows that this commit did not fail.
  MakeCache();
  EXPECT_THAT(log.LinesOn(kDebugChannel), ElementsAre("DownloadCache: initializing database"));
  EXPECT_EQ(Schema(database_), kSchema);
  EXPECT_EQ(kSchema.size(), 224u);
}

TEST_F(DownloadCacheTest, AWrongSchemaIsDeletedAndMadeAnew) {
  std::string oneBlankMore = kSchema;
  // The blank goes in just before the first column's name, leaving an equivalent table whose text
  // differs. The second case keeps the table's text and adds an index, which also counts as a
  // wrong schema.
  oneBlankMore.insert(oneBlankMore.find("Path"), " ");
  const std::vector<std::vector<std::string>> statements = {
      {oneBlankMore},
      {kSchema, "CREATE INDEX BYSHA1 ON FILES(SHA1);"},
  };
  for (const std::vector<std::string>& sql : statements) {
    SCOPED_TRACE(sql.back());
    std::filesystem::remove(database_.Text().StdString());
    std::string found;
    {
      // The inner scope ends this connection before the cache opens the same file and deletes it.
      SQLite::Database connection =
          SQLite::OpenDatabase(database_, kNoTimeLimit, UncountedTestRoom());
      for (const std::string& statement : sql) {
        SQLite::Exec(connection, UText<UTF8>(statement));
      }
      // The row makes the deletion visible: if the old table were kept or copied over, the new
      // cache would load an entry.
      SQLite::Exec(connection,
                   "insert into FILES values ('/x', 'aa', 'bb', 1, 2, 3)");
      found = SQLite::GetSchemaText(connection).Text().StdString();
    }
    LogRecorder log;
    const auto cache = MakeCache();
    EXPECT_THAT(log.LinesOn(kCriticalChannel),
                ElementsAre("DownloadCache: bad database schema:" + found,
                            "DownloadCache: deleting and re-initializing database"));
    EXPECT_EQ(Schema(database_), kSchema);
    EXPECT_THAT(cache->Entries(), IsEmpty());
  }
}

TEST_F(DownloadCacheTest, AddMovesTheFileInAndFindsItByEitherDigest) {
  const auto cache = MakeCache();
  WriteFile(scratch_.Path("in/download"), "0123456789");
  const Time written = FileItem(scratch_.Location("in/download")).LastWriteTime();
  // The write time comes from the real file system, so the fake clock is set relative to it. One
  // hour apart, the recorded write time and the time of last use cannot be mistaken for each
  // other.
  clock_.SetWall(written + kHour);
  cache->Add(scratch_.Location("in/download"), Pair("0123456789"));

  const std::string name = Digest(kSHA1NID, "0123456789").ToHexStdString();
  ASSERT_EQ(name.size(), 40u);
  EXPECT_EQ(ReadFile(Cached(name)), "0123456789");
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path("in/download")));
  ASSERT_EQ(cache->Entries().size(), 1u);
  EXPECT_EQ(cache->Entries()[0].lastIndexed, FileItem(FileLocation(Cached(name))).LastWriteTime());

  clock_.SetWall(written + 2 * kHour);
  EXPECT_TRUE(cache->Contains(Digest(kSHA256NID, "0123456789")));
  // The clock already stands at two hours, so a last use still at one hour shows that asking
  // whether a digest is present does not mark the file. The finds below do move it to two hours.
  EXPECT_EQ(cache->Entries()[0].lastAccessed, written + kHour);
  for (const std::int32_t nid : {kSHA1NID, kSHA256NID}) {
    const std::optional<FileLocation> found = cache->FindFile(Digest(nid, "0123456789"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Text().StdString(), Cached(name));
  }
  EXPECT_EQ(cache->Entries()[0].lastAccessed, written + 2 * kHour);
  EXPECT_FALSE(cache->Contains(Digest(kSHA1NID, "other")));
  // Adding trusts the digests it is given and hashes nothing. The synchronisation that follows
  // hashes nothing either, because the move kept the write time that the entry recorded.
  EXPECT_EQ(cache->IndexFileCallsForTest(), 0u);
  cache->Synchronize(stop_);
  EXPECT_EQ(cache->IndexFileCallsForTest(), 0u);
}

TEST_F(DownloadCacheTest, AddRefusesWhatItCannotTake) {
  const auto cache = MakeCache();
  EXPECT_THROW(cache->Add(scratch_.Location("in/missing"), Pair("x")), FileItemError);
  WriteFile(scratch_.Path("in/download"), "x");
  MappedHashes onlySHA1 = Pair("x");
  // An empty pointer stands for the missing SHA-256. One digest is not enough, as an entry is
  // indexed under both.
  onlySHA1.sha256 = ClonePtr<OpenSSLHashValue>();
  EXPECT_THROW(cache->Add(scratch_.Location("in/download"), onlySHA1), NoSuchMappedHash);

  // A directory where the file should go: the move fails and the entry goes at the next run.
  std::filesystem::create_directories(Cached(Digest(kSHA1NID, "x").ToHexStdString()) + "/inner");
  EXPECT_ANY_THROW(cache->Add(scratch_.Location("in/download"), Pair("x")));
  // The entry is recorded before the move, so it remains although the move failed. The next
  // synchronisation finds no file at its path, only a directory, and drops it.
  EXPECT_EQ(cache->Entries().size(), 1u);
  cache->Synchronize(stop_);
  EXPECT_THAT(cache->Entries(), IsEmpty());
}

TEST_F(DownloadCacheTest, ARestartFindsTheFilesWithoutHashingAgain) {
  {
    const auto cache = MakeCache();
    Place(*cache, "notes.bin", "notes");
    Place(*cache, "other", "other");
    EXPECT_EQ(cache->IndexFileCallsForTest(), 2u);
    cache->Commit(stop_);
  }
  const auto cache = MakeCache();
  EXPECT_TRUE(cache->FindFile(Digest(kSHA1NID, "notes")));
  EXPECT_TRUE(cache->FindFile(Digest(kSHA256NID, "notes")));
  EXPECT_TRUE(cache->Contains(Digest(kSHA1NID, "other")));
  cache->Synchronize(stop_);
  // The counter belongs to the cache object and starts at zero in this second one. Staying there
  // means the write times loaded from the table matched those of the files.
  EXPECT_EQ(cache->IndexFileCallsForTest(), 0u);

  // A changed write time is hashed again; a file deleted by hand leaves the index, then the table.
  std::filesystem::last_write_time(Cached("other"),
                                   std::filesystem::last_write_time(Cached("other")) -
                                       std::chrono::seconds(10));
  std::filesystem::remove(Cached("notes.bin"));
  // The write time was set ten seconds back, not forward, so an earlier time also counts as a
  // change. Only that file is hashed: one call.
  cache->Synchronize(stop_);
  EXPECT_EQ(cache->IndexFileCallsForTest(), 1u);
  EXPECT_FALSE(cache->Contains(Digest(kSHA1NID, "notes")));
  // The table still has both rows, because a synchronisation changes only the index in memory. The
  // removal reaches the table with the next commit.
  EXPECT_EQ(Rows(database_).size(), 2u);
  cache->Commit(stop_);
  EXPECT_EQ(Rows(database_).size(), 1u);
}

TEST_F(DownloadCacheTest, AFailedCommitKeepsTheTableAndTheDestructorOnlyLogs) {
  const auto cache = MakeCache();
  Place(*cache, "a", "a");
  cache->Commit(stop_);
  const std::vector<std::string> before = Rows(database_);
  ASSERT_EQ(before.size(), 1u);
  Place(*cache, "b", "b");
  // The exchange arms the failure and checks in the same step that no earlier one was still
  // pending.
  EXPECT_FALSE(commits_.failNext.exchange(true));
  EXPECT_THROW(cache->Commit(stop_), SQLite::Error);
  // The index holds two files by now, yet the table keeps its one row: the failure came after the
  // rewrite but before the transaction committed, so the delete and the inserts were undone
  // together.
  EXPECT_EQ(Rows(database_), before);

  LogRecorder log{kDebugChannel};
  {
    auto doomed = MakeCache();
    // Armed only after construction, so the failure meets the commit made by the destructor. The
    // exception must not leave the destructor; it shows up as one line on the debug channel.
    commits_.failNext = true;
    doomed.reset();
  }
  const std::vector<std::string> lines = log.LinesOn(kDebugChannel);
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position zero can match only at the start, so this is a prefix check.
  // The rest of the line is left open.
  EXPECT_EQ(lines[0].rfind("DownloadCache: Failed to commit to database ", 0), 0u);
  EXPECT_EQ(Rows(database_), before);
}

// The commit takes the write lock when it begins, so a writer holding it makes the commit wait in
// the busy handler instead of failing half way through.
TEST_F(DownloadCacheTest, TheCommitRunsInOneImmediateTransaction) {
  const auto cache = MakeCache();
  Place(*cache, "a", "a");
  Place(*cache, "b", "b");
  std::vector<std::string> statements;
  commits_.traced = &statements;
  cache->Commit(stop_);
  // Tracing must end here. The vector is declared after the cache and so is destroyed before it,
  // and the commit in the cache's destructor would otherwise record into a dead vector.
  commits_.traced = nullptr;
  // Asserted rather than expected, because the checks below index into the vector.
  ASSERT_GE(statements.size(), 3u);
  EXPECT_EQ(statements.front(), "begin immediate transaction");
  EXPECT_EQ(statements[1], "delete from FILES");
  EXPECT_EQ(statements.back(), "commit transaction");
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "begin immediate transaction"), 1);
  EXPECT_EQ(Rows(database_).size(), 2u);
}

// One row of the eviction table: how long ago each file was last used, in hours, and the indexes
// of the files that should be left.
struct EvictionCase {
  std::string name;
  std::vector<std::int64_t> hoursUnused;  // one 50-byte file each
  std::vector<std::size_t> kept;
};

TEST_F(DownloadCacheTest, EvictsOnlyFilesUnusedForADay) {
  // The limit is 100 bytes and each file has 50. Two files make exactly 100, which is not above
  // the limit, so even old ones stay. Three make 150, above the limit but not above 200, so only a
  // file unused for over a day may go: with 25, 1 and 1 hours the first goes and the total is back
  // at 100.
  const std::vector<EvictionCase> cases = {
      {"at the limit", {30, 30}, {0, 1}},
      {"over, all used within a day", {1, 2, 3}, {0, 1, 2}},
      {"only the old one goes", {25, 1, 1}, {1, 2}},
      {"equal times: one of them", {30, 30, 30}, {}},
  };
  for (const EvictionCase& test : cases) {
    SCOPED_TRACE(test.name);
    const auto cache = MakeEmptyCache(100);
    const Time now = clock_.WallMicroseconds();
    for (std::size_t i = 0; i < test.hoursUnused.size(); ++i) {
      clock_.SetWall(now - test.hoursUnused[i] * kHour);
      // A different letter for each file gives each its own digest.
      Place(*cache, "f" + std::to_string(i), std::string(50, static_cast<char>('a' + i)));
    }
    clock_.SetWall(now);
    cache->Cleanup(stop_);
    std::vector<std::string> left;
    for (const DownloadCacheEntry& entry : cache->Entries()) {
      left.push_back(entry.path.Name().Text().StdString());
      EXPECT_TRUE(std::filesystem::exists(entry.path.Text().StdString()));
    }
    // Three equally old files are 50 bytes over, so one eviction is enough. Which of them goes is
    // left open: only the number remaining is checked, and the case's empty list of kept files is
    // not used.
    if (test.name == "equal times: one of them") {
      EXPECT_EQ(left.size(), 2u);
      continue;
    }
    std::vector<std::string> expected;
    for (const std::size_t i : test.kept) {
      expected.push_back("f" + std::to_string(i));
    }
    EXPECT_EQ(left, expected);
  }
}

TEST_F(DownloadCacheTest, AFailedDeletionIsLoggedAndAStopDeletesNothing) {
  // Two files of 60 bytes make 120, above the limit of 100 but below 200, and both are 30 hours
  // old, so either may be evicted and one would be enough.
  const auto cache = MakeCache(100);
  const Time now = clock_.WallMicroseconds();
  clock_.SetWall(now - 30 * kHour);
  Place(*cache, "f0", std::string(60, 'a'));
  Place(*cache, "f1", std::string(60, 'b'));
  clock_.SetWall(now);

  stop_.Set();
  cache->Cleanup(stop_);
  EXPECT_EQ(cache->Entries().size(), 2u);
  stop_.Reset();

  // The first entry's path becomes a folder that cannot be removed as a file.
  const std::string first = cache->Entries()[0].path.Text().StdString();
  std::filesystem::remove(first);
  std::filesystem::create_directories(first + "/inner");
  WriteFile(first + "/inner/x", "x");
  LogRecorder log{kDebugChannel};
  // The deletion of the first file fails and frees nothing, so the total still counts 120 bytes
  // and the walk goes on to the second, which brings it to 60.
  cache->Cleanup(stop_);
  const std::vector<std::string> lines = log.LinesOn(kDebugChannel);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("DownloadCache: failed to delete file " + first + ": ", 0), 0u);
  // The walk went on: the second file is gone, the first entry stays.
  ASSERT_EQ(cache->Entries().size(), 1u);
  EXPECT_EQ(cache->Entries()[0].path.Text().StdString(), first);
}

TEST_F(DownloadCacheTest, AboveTwiceTheLimitRecentFilesGoTooButNotTheNewest) {
  const std::string line =
      "DownloadCache: cache is over twice its size limit; evicting files used within the last 24 "
      "hours";
  const auto cache = MakeCache(100);
  const Time now = clock_.WallMicroseconds();
  for (int i = 0; i < 5; ++i) {
    // The files are last used 50, 49, 48, 47 and 46 minutes ago, all well within the minimum age,
    // so age alone would spare every one of them.
    clock_.SetWall(now - (50 - i) * 60 * kMicrosecondsPerSecond);
    WriteFile(Cached("f" + std::to_string(i)), std::string(90, static_cast<char>('a' + i)));
    // Two files make 180 bytes, which may stay. The third makes 270, above 200, so this call
    // evicts the oldest and is back at 180, where recent files are spared again. The fourth and
    // fifth repeat this, which leaves the last two.
    cache->Synchronize(stop_);
  }
  clock_.SetWall(now);
  // The synchronisation that found 450 bytes ran the clean-up itself.
  std::vector<std::string> left;
  for (const DownloadCacheEntry& entry : cache->Entries()) {
    left.push_back(entry.path.Name().Text().StdString());
  }
  EXPECT_THAT(left, ElementsAre("f3", "f4"));

  // One file alone above twice the limit is kept.
  std::filesystem::remove(Cached("f3"));
  std::filesystem::remove(Cached("f4"));
  // Drops the entries of the two files deleted by hand, so that the big file becomes the only
  // entry and with it the most recently used one, which eviction leaves alone even at 450 bytes
  // against a limit of 100.
  cache->Synchronize(stop_);
  WriteFile(Cached("big"), std::string(450, 'z'));
  cache->Synchronize(stop_);
  cache->Cleanup(stop_);
  ASSERT_EQ(cache->Entries().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(Cached("big")));
}

TEST_F(DownloadCacheTest, OverTwiceTheLimitTheCleanupWritesOneLine) {
  // With a limit of 1000 the five files, 450 bytes in all, are indexed without any eviction.
  // Committing them lets a second cache with a limit of 100 start from all five.
  const auto cache = MakeCache(1000);
  const Time now = clock_.WallMicroseconds();
  for (int i = 0; i < 5; ++i) {
    clock_.SetWall(now - (50 - i) * 60 * kMicrosecondsPerSecond);
    Place(*cache, "f" + std::to_string(i), std::string(90, static_cast<char>('a' + i)));
  }
  clock_.SetWall(now);
  cache->Commit(stop_);
  DownloadCache small(scratch_.Location("sha1"), database_, 100, kDay);
  LogRecorder log{kCriticalChannel};
  // One run takes the total from 450 to 360, 270 and 180, where it stops because the remaining
  // files are recent. Three evictions, but one line in the log.
  small.Cleanup(stop_);
  EXPECT_THAT(log.LinesOn(kCriticalChannel),
              ElementsAre("DownloadCache: cache is over twice its size limit; evicting files used "
                          "within the last 24 hours"));
  std::vector<std::string> left;
  for (const DownloadCacheEntry& entry : small.Entries()) {
    left.push_back(entry.path.Name().Text().StdString());
  }
  EXPECT_THAT(left, ElementsAre("f3", "f4"));
}

TEST_F(DownloadCacheTest, DuplicatesAndLetterCase) {
  const auto cache = MakeCache();
  // The copy placed first is not the one found first: files with the same digest are ordered by
  // path, not by when they were indexed.
  Place(*cache, "b-copy", "same");
  Place(*cache, "A-copy", "same");
  const std::optional<FileLocation> first = cache->FindFile(Digest(kSHA1NID, "same"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text().StdString(), Cached("A-copy"));
  std::filesystem::remove(Cached("A-copy"));
  // The index still lists the deleted file under this digest. The lookup checks that each file
  // exists and passes over the missing one, but leaves its entry in place, as the count of two
  // below shows.
  const std::optional<FileLocation> second = cache->FindFile(Digest(kSHA256NID, "same"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Text().StdString(), Cached("b-copy"));

  // A stop request leaves the entry of the vanished file; the next run removes it.
  stop_.Set();
  cache->Synchronize(stop_);
  EXPECT_EQ(cache->Entries().size(), 2u);
  stop_.Reset();
  cache->Synchronize(stop_);
  EXPECT_EQ(cache->Entries().size(), 1u);
}

// The files of a digest are offered to the open in path order until one opens, and only that one
// is marked used: the least recently used eviction then takes the one passed over. Finding and
// marking it copies nothing.
TEST_F(DownloadCacheTest, OpenFileMarksTheFileThatOpened) {
  struct OpenCase {
    std::string name;
    std::vector<std::string> opening;  // the files the open takes
    bool opened;
    std::vector<std::string> offered;
    std::string marked;  // also the one left by the eviction; none when empty
  };
  const std::vector<OpenCase> cases = {
      {"the first opens", {"A-copy", "b-copy"}, true, {"A-copy"}, "A-copy"},
      {"the first is passed over", {"b-copy"}, true, {"A-copy", "b-copy"}, "b-copy"},
      {"none opens", {}, false, {"A-copy", "b-copy"}, ""},
  };
  const Time now = clock_.WallMicroseconds();
  const Time placed = now - 30 * kHour;
  for (const OpenCase& test : cases) {
    SCOPED_TRACE(test.name);
    // Each copy has 4 bytes, so the two make 8, exactly twice the limit: placing them evicts
    // nothing. At 30 hours old both may be evicted by the later clean-up, unless one has been
    // marked as used.
    const auto cache = MakeEmptyCache(4);
    clock_.SetWall(placed);
    Place(*cache, "b-copy", "same");
    Place(*cache, "A-copy", "same");
    clock_.SetWall(now);
    std::vector<std::string_view> offered;
    // The room is reserved and the paths are kept as views so that the callback itself allocates
    // nothing, since the heap count covers it too. The function object and the digest are also
    // made before counting starts.
    offered.reserve(4);
    const std::function<bool(const FileLocation&)> open = [&](const FileLocation& path) {
      offered.push_back(path.Text().View());
      const std::string_view name = offered.back().substr(offered.back().rfind('/') + 1);
      return std::find(test.opening.begin(), test.opening.end(), name) != test.opening.end();
    };
    const OpenSSLHashValue digest = Digest(kSHA256NID, "same");
    {
      const HeapCount made;
      EXPECT_EQ(cache->OpenFile(digest, open), test.opened);
      EXPECT_EQ(made.AllocatedBytes(), 0u);
    }
    // The views only borrow their text, so the names are copied out before the clean-up can drop
    // an entry.
    std::vector<std::string> offeredNames;
    for (const std::string_view path : offered) {
      offeredNames.emplace_back(path.substr(path.rfind('/') + 1));
    }
    EXPECT_EQ(offeredNames, test.offered);
    for (const auto& [name, used] : Uses(*cache)) {
      // When nothing opened, the marked name is empty and matches no file, so both copies must
      // keep the time at which they were placed.
      EXPECT_EQ(used, name == test.marked ? now : placed) << name;
    }
    if (!test.marked.empty()) {
      // The total of 8 is above the limit of 4 and only the unmarked copy is old enough to go.
      // Removing it reaches the limit, so the marked one stays with its new time.
      cache->Cleanup(stop_);
      EXPECT_THAT(Uses(*cache), ElementsAre(std::make_pair(test.marked, now)));
    }
  }
  const auto cache = MakeEmptyCache(4);
  // No entry has this digest in the new, empty cache, so the callback must not be called at all.
  EXPECT_FALSE(cache->OpenFile(Digest(kSHA1NID, "same"), [](const FileLocation& path) {
    ADD_FAILURE() << path.Text().StdString();
    return true;
  }));
}

// The open runs outside the cache's lock: a synchronisation on another thread ends while a file is
// being opened. A file removed before its open is passed over for the next; one removed after it
// opened is not brought back by its mark; one indexed anew at its path meanwhile takes the mark.
TEST_F(DownloadCacheTest, AFileRemovedOrIndexedAnewWhileItOpens) {
  struct RaceCase {
    std::string name;
    bool beforeOpen;  // the other thread's synchronisation ends before the open looks at the file
    bool indexAnew;   // it indexes "A-copy" again (an older write time) instead of deleting it
    std::vector<std::string> offered;
    std::vector<std::pair<std::string, Time>> uses;
  };
  const Time now = clock_.WallMicroseconds();
  const Time placed = now - 30 * kHour;
  // Differs from both other times, so the result tells whether the mark reached the new entry: an
  // hour ago would mean it was lost.
  const Time indexedAnew = now - kHour;
  const std::vector<RaceCase> cases = {
      {"removed before the open", true, false, {"A-copy", "b-copy"}, {{"b-copy", now}}},
      {"removed after the open", false, false, {"A-copy"}, {{"b-copy", placed}}},
      {"indexed anew after the open", false, true, {"A-copy"},
       {{"A-copy", now}, {"b-copy", placed}}},
  };
  for (const RaceCase& test : cases) {
    SCOPED_TRACE(test.name);
    const auto cache = MakeEmptyCache(1u << 30);
    clock_.SetWall(placed);
    Place(*cache, "b-copy", "same");
    Place(*cache, "A-copy", "same");
    clock_.SetWall(now);
    // Runs on the other thread. It may move the clock because the opening thread is waiting
    // meanwhile, and it puts the clock back so that the mark made after the open gets the present
    // time.
    const auto synchronize = [&] {
      if (test.indexAnew) {
        std::filesystem::last_write_time(Cached("A-copy"),
                                         std::filesystem::last_write_time(Cached("A-copy")) -
                                             std::chrono::seconds(10));
        clock_.SetWall(indexedAnew);
      } else {
        std::filesystem::remove(Cached("A-copy"));
      }
      cache->Synchronize(stop_);
      clock_.SetWall(now);
    };
    // The future of an async call waits in its destructor for the task to end. Were it local to
    // the function below, a synchronisation stuck on the lock would hang the test there instead of
    // letting the timed wait report it.
    std::future<void> other;  // outlives the open, which must not wait for it to end
    const auto race = [&] {
      other = std::async(std::launch::async, synchronize);
      ASSERT_EQ(other.wait_for(std::chrono::minutes(1)), std::future_status::ready)
          << "the open held the cache's lock";
    };
    std::vector<std::string> offered;
    const bool opened = cache->OpenFile(Digest(kSHA1NID, "same"), [&](const FileLocation& path) {
      offered.push_back(path.Name().Text().StdString());
      // The count limits the race to the first file offered. In the first case that file and its
      // entry are gone when the walk asks for the next, so the walk must be able to go on from the
      // path of an entry that has left the index.
      if (offered.size() == 1 && test.beforeOpen) {
        race();
      }
      const bool exists = std::filesystem::exists(path.Text().StdString());
      if (offered.size() == 1 && !test.beforeOpen) {
        race();
      }
      return exists;
    });
    // Also rethrows anything the synchronisation threw on its own thread.
    other.get();
    EXPECT_TRUE(opened);
    EXPECT_EQ(offered, test.offered);
    EXPECT_EQ(Uses(*cache), test.uses);
  }
}

// Serving, marking, evicting and adding on two threads at once: every open finds the digest's
// bytes, and the index ends as the folder is.
TEST_F(DownloadCacheTest, MarksAndEvictionsOnTwoThreadsKeepTheIndexWhole) {
  constexpr int kFiles = 6;
  constexpr int kRounds = 100;
  const auto cache = MakeCache(100);  // above twice the limit, eviction leaves two of the six
  std::vector<std::string> contents;
  std::vector<MappedHashes> hashes;
  for (int i = 0; i < kFiles; ++i) {
    contents.emplace_back(100, static_cast<char>('a' + i));
    hashes.push_back(Pair(contents.back()));
  }
  // Adds back what the last clean-up evicted, so each round starts its clean-up from all six
  // files, 600 bytes. The source is written again each time, because adding moves it away.
  const auto addMissing = [&] {
    for (int i = 0; i < kFiles; ++i) {
      if (!cache->Contains(*hashes[i].sha1)) {
        const std::string source = scratch_.Path("in/" + std::to_string(i));
        WriteFile(source, contents[i]);
        cache->Add(FileLocation(source.c_str()), hashes[i]);
      }
    }
  };
  LogRecorder log{kCriticalChannel};
  std::atomic<bool> done{false};
  std::thread scheduler([&] {
    for (int round = 0; round < kRounds; ++round) {
      addMissing();
      cache->Cleanup(stop_);
    }
    done = true;
  });
  std::size_t served = 0;
  std::size_t wrong = 0;
  // The body runs at least once, and passes go on until the other thread has finished its last
  // clean-up.
  do {
    for (int i = 0; i < kFiles; ++i) {
      served += cache->OpenFile(*hashes[i].sha256, [&](const FileLocation& path) {
        std::ifstream in(path.Text().StdString(), std::ios::binary);
        // The file may have been evicted between the lookup and this open. Answering false passes
        // it over and leaves it unmarked.
        if (!in) {
          return false;
        }
        // Mismatches are counted, not reported on the spot. Each content is a single repeated
        // letter, so bytes from another file would show.
        wrong += std::string(std::istreambuf_iterator<char>(in), {}) != contents[i];
        return true;
      });
    }
  } while (!done);
  scheduler.join();
  EXPECT_GT(served, 0u);
  EXPECT_EQ(wrong, 0u);
  // Each round found 600 bytes, above twice the limit, and wrote its one critical line.
  EXPECT_EQ(log.LinesOn(kCriticalChannel).size(), static_cast<std::size_t>(kRounds));
  std::vector<std::string> files;
  for (const auto& item : std::filesystem::directory_iterator(scratch_.Path("sha1"))) {
    files.push_back(item.path().string());
  }
  std::vector<std::string> indexed;
  for (const DownloadCacheEntry& entry : cache->Entries()) {
    indexed.push_back(entry.path.Text().StdString());
    for (const OpenSSLHashValue* digest : {&entry.sha1, &entry.sha256}) {
      // Each content has just one file, so either digest must lead back to this very entry. This
      // checks that the index by digest agrees with the index by path.
      const std::optional<FileLocation> found = cache->FindFile(*digest);
      EXPECT_TRUE(found && *found == entry.path) << indexed.back();
    }
  }
  // The index lists its paths ignoring case, while this sort goes by bytes. The two orders agree
  // because the files share a folder and have lower-case hexadecimal names.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(indexed, files);
  EXPECT_EQ(indexed.size(), 2u);
}

}  // namespace
