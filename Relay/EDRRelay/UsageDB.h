#pragma once
#include <cstdint>
#include <map>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// The usage of the EDR relay in a small SQLite database ("Usage.db" by default): the Counters
// table (StartTime, LastTime, ActiveConns, TotalConns, TotalBytesUpstream, TotalBytesDownstream)
// and three rolling tables of (Timestamp, Conns, Upstream, Downstream): PastHour with a row per
// minute (the newest 60 kept by a trigger), PastDay with a row per hour (24) and PastWeek with a
// row per day (7). Nothing else in the relay reads it.
// Time: the whole seconds of CurrentTime() (Time/Clocks.h); the minute, hour and day of a time are
// the multiples of 60, 3,600 and 86,400 not above it. The newest minute row is "last".
// Commits: the first Add after a minute has begun (minute >= last + 60) writes one transaction:
// empty rows for the minutes, hours and days skipped (at most the last hour, day and week), the
// minute's row with the counts added since the previous commit, LastTime, ActiveConns (the sum of
// each thread's latest active count), the totals, and, at the first commit of a new hour, a PastDay
// row with the sums of PastHour (and at the first of a new day, a PastWeek row with the sums of
// PastDay). The hour and day marks are not stored: after a restart they start at the current hour
// and day, while up to an hour of empty minute rows is filled in.
// Failures: opening that fails is the "critical" line "Exception while opening UsageDB: {text}"
// and a failing commit "Exception while updating UsageDB: {text}"; either leaves the object without
// a database, so later calls do nothing and the relay tunnels on without counting. Nothing raises.
// Threads: Add from any thread (the EDR threads), under one re-entrant lock; construction and
// destruction while no thread uses the object.
class UsageDB {
 public:
  // Opens (creating) the database at `path` with a busy time-out without limit, runs the schema
  // script, prepares the statements, and commits at once when the newest minute row is more than a
  // minute old.
  explicit UsageDB(const FileLocation& path);
  // Commits what is pending: into the row of the current minute when that exists (never a second
  // row for a minute, never a row for a minute not begun), else as a new row; then closes.
  ~UsageDB();
  UsageDB(const UsageDB&) = delete;
  UsageDB& operator=(const UsageDB&) = delete;

  // Adds a thread's counts: its live tunnels now (replacing what it said before), new tunnels and
  // the bytes received from clients and from endpoints since its previous call.
  void Add(std::uint32_t thread, std::uint64_t activeConnections, std::uint64_t newTunnels,
           std::uint64_t bytesUpstream, std::uint64_t bytesDownstream);
  // A database is open (opening succeeded and no commit failed).
  bool IsOpen();

 private:
  // Writes the minute `timestamp`; raises what SQLite raises (the transaction rolls back).
  void Commit(std::uint64_t timestamp);
  // Adds the pending counts to the existing row of `timestamp` and to the Counters.
  void AddToLastRow(std::uint64_t timestamp);
  void Open(const FileLocation& path);
  // Runs the step and, when it raises, logs it as a failed update and closes.
  template <class Step>
  void RunUpdate(Step&& step);
  void Close() noexcept;
  std::uint64_t ActiveSum() const noexcept;
  // Steps the sum statement and inserts its three sums as a row of `timestamp`.
  void RollUp(SQLite::Statement& sum, SQLite::Statement& insert, std::uint64_t timestamp);
  static void InsertRow(SQLite::Statement& insert, std::uint64_t timestamp, std::uint64_t conns,
                        std::uint64_t upstream, std::uint64_t downstream);
  // Inserts empty rows at from + step, from + 2 x step ... below `until`; answers the last one
  // (`from` when none).
  static std::uint64_t FillEmptyRows(SQLite::Statement& insert, const char* table,
                                     std::uint64_t from, std::uint64_t step, std::uint64_t until);
  void SetCounter(SQLite::Statement& statement, const char* name, std::uint64_t value);

  Mutex lock_;
  // The rest is guarded by lock_ once the object is made.
  SQLite::Database database_;
  SQLite::Statement addCounter_;
  SQLite::Statement setCounter_;
  SQLite::Statement insertMinute_;
  SQLite::Statement insertHour_;
  SQLite::Statement insertDay_;
  SQLite::Statement sumHour_;
  SQLite::Statement sumDay_;
  std::uint64_t last_ = 0;
  std::uint64_t hourMark_ = 0;
  std::uint64_t dayMark_ = 0;
  std::map<std::uint32_t, std::uint64_t> active_;
  std::uint64_t newTunnels_ = 0;
  std::uint64_t upstream_ = 0;
  std::uint64_t downstream_ = 0;
};
