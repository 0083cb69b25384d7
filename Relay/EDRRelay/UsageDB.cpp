/*
 * Gathers the counts reported by the relay's threads in memory and writes them to SQLite about
 * once a minute. Add only sums until a new minute has begun, then Commit writes the pending
 * counts, fills gaps and rolls minutes into hours and hours into days. The pending counts and time
 * marks change only after the transaction has committed. RunUpdate wraps each write: a failure
 * closes the database, and an empty database_ is what turns later calls into no-ops. Commit and
 * AddToLastRow take the lock themselves, which works under Add because the lock is re-entrant.
 */
#include "Relay/EDRRelay/UsageDB.h"

#include <string>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

// The usage counters are the relay's own state, a fixed set of rows: not counted against the
// volume's room.
WriteRoom::Uncounted usageRoom;

constexpr std::uint64_t kWeek = 604'800;

constexpr UText<UTF8> kOpenFailed = "Exception while opening UsageDB: ";
constexpr UText<UTF8> kUpdateFailed = "Exception while updating UsageDB: ";

// CurrentTime() counts microseconds; a clock set before 1970 gives 0, as a negative value would
// become huge when cast to unsigned.
std::uint64_t Now() {
  const Time now = CurrentTime() / kMicrosecondsPerSecond;
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Integer division drops the remainder: 3,725 gives minute 3,720, hour 3,600 and day 0.
std::uint64_t MinuteOf(std::uint64_t t) { return t / kSecondsPerMinute * kSecondsPerMinute; }
std::uint64_t HourOf(std::uint64_t t) { return t / kSecondsPerHour * kSecondsPerHour; }
std::uint64_t DayOf(std::uint64_t t) { return t / kSecondsPerDay * kSecondsPerDay; }

// The schema script, with StartTime and LastTime of a new database at `minute`.
std::string SchemaScript(std::uint64_t minute) {
  // With UNIQUE(Name), OR IGNORE leaves the rows of an existing database alone, so StartTime and
  // the totals survive a restart.
  const std::string counter = "INSERT OR IGNORE INTO \"Counters\" VALUES(";
  const std::string now = std::to_string(minute);
  const char* const rolling =
      "     Timestamp INTEGER,     Conns INTEGER,     Upstream INTEGER,"
      "     Downstream INTEGER )";
  std::string script;
  // One transaction around the whole script, so that a failure part way does not leave half a
  // schema committed.
  script += "BEGIN IMMEDIATE TRANSACTION;";
  script +=
      "CREATE TABLE IF NOT EXISTS Counters (     Name TEXT,     Value INTEGER,"
      "     UNIQUE(Name));";
  script += counter + "'StartTime', " + now + ");";
  script += counter + "'LastTime', " + now + ");";
  script += counter + "'ActiveConns', 0);";
  script += counter + "'TotalConns', 0);";
  script += counter + "'TotalBytesUpstream', 0);";
  script += counter + "'TotalBytesDownstream', 0);";
  for (const char* table : {"PastHour", "PastDay", "PastWeek"}) {
    const std::string name = table;
    // The number of rows the table's trigger keeps. It runs after each insert: the 25th row in
    // PastDay makes it delete the one with the oldest Timestamp, while at exactly 24 it finds
    // nothing to delete.
    const char* const keep = name == "PastHour" ? "60" : name == "PastDay" ? "24" : "7";
    script += std::string(name == "PastHour" ? "" : " ") + "CREATE TABLE IF NOT EXISTS " + name +
              " (" + rolling + ";";
    script += "CREATE TRIGGER IF NOT EXISTS Cleanup" + name + " AFTER INSERT ON " + name +
              " WHEN (SELECT count(*) FROM " + name + ") >= " + keep + " BEGIN     DELETE FROM " +
              name + " WHERE Timestamp NOT IN (SELECT Timestamp FROM " + name +
              " ORDER BY Timestamp DESC LIMIT " + keep + "); END;";
  }
  script += " COMMIT;";
  return script;
}

void Debug(const std::string& line) {
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << UText<UTF8>(line);
  }
}

}  // namespace

UsageDB::UsageDB(const FileLocation& path) {
  const std::uint64_t now = Now();
  // Set before Open, which uses last_ as the StartTime and LastTime of a new database and then
  // replaces it with the newest stored minute, if there is one. The hour and day marks keep the
  // values taken from the clock here.
  last_ = MinuteOf(now);
  hourMark_ = HourOf(last_);
  dayMark_ = DayOf(last_);
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Opening DB \"" << path.Text() << "\"";
  }
  if (!RunAtBoundary({kOpenFailed}, [&] { Open(path); })) {
    // Open may have failed half way; this drops whatever it had already opened or prepared.
    Close();
    return;
  }
  Debug(std::to_string(MinuteOf(now)) + ", last timestamp " + std::to_string(last_));
  // True only when Open found an older row: for a new database last_ is still the current minute.
  // With a newest row ten minutes old, the commit adds nine empty rows and then the current one.
  if (MinuteOf(now) >= last_ + kSecondsPerMinute) {
    RunUpdate([&] { Commit(MinuteOf(now)); });
  }
}

UsageDB::~UsageDB() {
  if (!database_.IsEmpty()) {
    const std::uint64_t minute = MinuteOf(Now());
    RunUpdate([&] {
      // Equal when this minute was already committed, greater when the clock has gone back; a new
      // row is written only for a later minute.
      if (last_ >= minute) {
        AddToLastRow(last_);
      } else {
        Commit(minute);
      }
    });
  }
  Close();
}

void UsageDB::Open(const FileLocation& path) {
  database_ = SQLite::OpenDatabase(path, kNoTimeLimit, usageRoom);
  SQLite::Exec(database_, UText<UTF8>(SchemaScript(last_)));
  addCounter_ = SQLite::Prepare(database_, "UPDATE Counters SET Value = Value + ? WHERE Name = ?;");
  setCounter_ = SQLite::Prepare(database_, "UPDATE Counters SET Value = ? WHERE Name = ?;");
  insertMinute_ = SQLite::Prepare(database_,
                                  "INSERT OR REPLACE INTO PastHour (Timestamp, Conns, Upstream, "
                                  "Downstream) VALUES (?, ?, ?, ?)");
  insertHour_ = SQLite::Prepare(database_,
                                "INSERT OR REPLACE INTO PastDay (Timestamp, Conns, Upstream, "
                                "Downstream) VALUES (?, ?, ?, ?)");
  insertDay_ = SQLite::Prepare(database_,
                               "INSERT OR REPLACE INTO PastWeek (Timestamp, Conns, Upstream, "
                               "Downstream) VALUES (?, ?, ?, ?)");
  sumHour_ = SQLite::Prepare(database_,
                             "SELECT sum(Conns), sum(Upstream), sum(Downstream) FROM PastHour;");
  sumDay_ =
      SQLite::Prepare(database_, "SELECT sum(Conns), sum(Upstream), sum(Downstream) FROM PastDay;");
  SQLite::Statement newest =
      SQLite::Prepare(database_, "SELECT Timestamp FROM PastHour ORDER BY Timestamp DESC LIMIT 1");
  // No row means a database without any commit yet, and last_ keeps the current minute.
  if (newest.Step() == SQLite::kRow) {
    last_ = static_cast<std::uint64_t>(SQLite::ColumnInt64(newest, 0));
  }
}

// Statements go before the database, because SQLite does not fully close a connection that still
// has prepared statements. Closing twice is harmless, as the destructor does after a failed
// update.
void UsageDB::Close() noexcept {
  addCounter_ = SQLite::Statement();
  setCounter_ = SQLite::Statement();
  insertMinute_ = SQLite::Statement();
  insertHour_ = SQLite::Statement();
  insertDay_ = SQLite::Statement();
  sumHour_ = SQLite::Statement();
  sumDay_ = SQLite::Statement();
  database_ = SQLite::Database();
}

template <class Step>
void UsageDB::RunUpdate(Step&& step) {
  if (!RunAtBoundary({kUpdateFailed}, step)) {
    Close();
  }
}

bool UsageDB::IsOpen() {
  const CriticalSectionLock hold(lock_);
  return !database_.IsEmpty();
}

void UsageDB::Add(std::uint32_t thread, std::uint64_t activeConnections, std::uint64_t newTunnels,
                  std::uint64_t bytesUpstream, std::uint64_t bytesDownstream) {
  const CriticalSectionLock hold(lock_);
  if (database_.IsEmpty()) {
    return;
  }
  active_[thread] = activeConnections;
  newTunnels_ += newTunnels;
  upstream_ += bytesUpstream;
  downstream_ += bytesDownstream;
  const std::uint64_t minute = MinuteOf(Now());
  Debug(std::to_string(minute) + ", last commit " + std::to_string(last_));
  // If the clock goes back, this stays false until it passes last_ again; the counts go on adding
  // up meanwhile.
  if (minute >= last_ + kSecondsPerMinute) {
    RunUpdate([&] { Commit(minute); });
  }
}

// Each thread's latest figure counts once: thread 1 reporting 5 and then 3, with thread 2
// reporting 4, gives 7.
std::uint64_t UsageDB::ActiveSum() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& [thread, count] : active_) {
    sum += count;
  }
  return sum;
}

void UsageDB::InsertRow(SQLite::Statement& insert, std::uint64_t timestamp, std::uint64_t conns,
                        std::uint64_t upstream, std::uint64_t downstream) {
  SQLite::BindInt64(insert, 1, static_cast<std::int64_t>(timestamp));
  SQLite::BindInt64(insert, 2, static_cast<std::int64_t>(conns));
  SQLite::BindInt64(insert, 3, static_cast<std::int64_t>(upstream));
  SQLite::BindInt64(insert, 4, static_cast<std::int64_t>(downstream));
  insert.Step();
  // SQLite refuses new bindings on a statement that has been stepped and not reset, and these
  // statements are reused for every row.
  insert.Reset();
}

// Serves both counter statements, since each takes the value first and the name second; the
// statement passed decides whether the value replaces the old one or is added to it.
void UsageDB::SetCounter(SQLite::Statement& statement, const char* name, std::uint64_t value) {
  SQLite::BindInt64(statement, 1, static_cast<std::int64_t>(value));
  SQLite::BindText(statement, 2, name);
  statement.Step();
  statement.Reset();
}

void UsageDB::RollUp(SQLite::Statement& sum, SQLite::Statement& insert, std::uint64_t timestamp) {
  std::uint64_t sums[3] = {0, 0, 0};
  if (sum.Step() == SQLite::kRow) {
    for (int column = 0; column < 3; ++column) {
      sums[column] = static_cast<std::uint64_t>(SQLite::ColumnInt64(sum, column));
    }
  }
  // Ends the read before the insert and readies the statement for the next roll-up.
  sum.Reset();
  InsertRow(insert, timestamp, sums[0], sums[1], sums[2]);
}

std::uint64_t UsageDB::FillEmptyRows(SQLite::Statement& insert, const char* table,
                                     std::uint64_t from, std::uint64_t step, std::uint64_t until) {
  std::uint64_t filled = from;
  // `until` is left out because the caller writes that row itself: from 600 with step 60 until 780
  // inserts 660 and 720 and answers 720.
  for (std::uint64_t t = from + step; t < until; t += step) {
    Debug("insert 0 row in " + std::string(table) + " for " + std::to_string(t));
    InsertRow(insert, t, 0, 0, 0);
    filled = t;
  }
  return filled;
}

void UsageDB::Commit(std::uint64_t timestamp) {
  const CriticalSectionLock hold(lock_);
  Debug("Commiting at " + std::to_string(timestamp));
  std::uint64_t dayMark = dayMark_;
  // The first test keeps the unsigned subtraction from wrapping. A mark more than a week old is
  // moved up, so a long gap does not write rows the trigger would delete again.
  if (timestamp >= kWeek && dayMark < timestamp - kWeek) {
    dayMark = DayOf(timestamp - kWeek);
  }
  Debug("last day = " + std::to_string(last_) + ", timestamp = " + std::to_string(timestamp));
  SQLite::Transaction transaction(database_, SQLite::kImmediateTransaction);
  dayMark = FillEmptyRows(insertDay_, "PastWeek", dayMark, kSecondsPerDay, timestamp);
  std::uint64_t hourMark = hourMark_;
  if (hourMark + kSecondsPerDay < timestamp) {
    hourMark = HourOf(timestamp - kSecondsPerDay);
  }
  hourMark = FillEmptyRows(insertHour_, "PastDay", hourMark, kSecondsPerHour, timestamp);
  std::uint64_t last = last_;
  // After a gap of over an hour, filling starts at timestamp - 3,540 and ends at timestamp - 60:
  // 59 empty rows, which with the minute's own row make the 60 that PastHour keeps.
  if (last + kSecondsPerHour < timestamp) {
    last = timestamp - kSecondsPerHour;
  }
  FillEmptyRows(insertMinute_, "PastHour", last, kSecondsPerMinute, timestamp);
  InsertRow(insertMinute_, timestamp, newTunnels_, upstream_, downstream_);
  SetCounter(setCounter_, "LastTime", timestamp);
  SetCounter(setCounter_, "ActiveConns", ActiveSum());
  SetCounter(addCounter_, "TotalConns", newTunnels_);
  SetCounter(addCounter_, "TotalBytesUpstream", upstream_);
  SetCounter(addCounter_, "TotalBytesDownstream", downstream_);
  // Runs after the minute's row is in, so that the hour's sums include it; the day's sums likewise
  // include the hour row just inserted. With the mark at 3,600, a commit at 7,200 adds no empty
  // hour row and rolls PastHour up as 7,200.
  if (HourOf(timestamp) >= hourMark + kSecondsPerHour) {
    RollUp(sumHour_, insertHour_, HourOf(timestamp));
    hourMark = HourOf(timestamp);
    if (DayOf(timestamp) >= dayMark + kSecondsPerDay) {
      RollUp(sumDay_, insertDay_, DayOf(timestamp));
      dayMark = DayOf(timestamp);
    }
  }
  transaction.Commit();
  // Reached only when the transaction has committed, so a raise above leaves the marks and pending
  // counts as they were. active_ is not cleared: it holds current levels, not amounts since the
  // last commit.
  last_ = timestamp;
  hourMark_ = hourMark;
  dayMark_ = dayMark;
  newTunnels_ = 0;
  upstream_ = 0;
  downstream_ = 0;
}

// Leaves last_, the marks and LastTime alone, since no new minute is started. The row and the
// totals change in one transaction, so they cannot drift apart if it fails.
void UsageDB::AddToLastRow(std::uint64_t timestamp) {
  const CriticalSectionLock hold(lock_);
  SQLite::Statement update = SQLite::Prepare(
      database_,
      "UPDATE PastHour SET Conns = Conns + ?, Upstream = Upstream + ?, Downstream = Downstream + ? "
      "WHERE Timestamp = ?;");
  SQLite::Transaction transaction(database_, SQLite::kImmediateTransaction);
  SQLite::BindInt64(update, 1, static_cast<std::int64_t>(newTunnels_));
  SQLite::BindInt64(update, 2, static_cast<std::int64_t>(upstream_));
  SQLite::BindInt64(update, 3, static_cast<std::int64_t>(downstream_));
  SQLite::BindInt64(update, 4, static_cast<std::int64_t>(timestamp));
  update.Step();
  update.Reset();
  SetCounter(setCounter_, "ActiveConns", ActiveSum());
  SetCounter(addCounter_, "TotalConns", newTunnels_);
  SetCounter(addCounter_, "TotalBytesUpstream", upstream_);
  SetCounter(addCounter_, "TotalBytesDownstream", downstream_);
  transaction.Commit();
  newTunnels_ = 0;
  upstream_ = 0;
  downstream_ = 0;
}
