/*
 * Keeps the status, error and retry count of URL requests, indexed downloads and dynamic downloads
 * in three SQLite tables. Each method picks its statement by the target's kind, binds the
 * parameters by position and turns the rows back into targets or records. Status setters go
 * through SetState, which reads the row with GetState, checks the change against a transition
 * table and then inserts or updates; ResetInterruptedDownloads alone writes a status directly.
 * Listings over all three tables share one condition text and one row budget, and retry counts are
 * changed by statements of their own, apart from any status change. The shared state is the one
 * database connection, so parameter numbers and column orders must stay in step with the SQL
 * beside them.
 */
#include "Relay/Downloads/State/DownloadState.h"

#include <array>
#include <string>

#include "Relay/Downloads/State/Errors.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

namespace {

using Status = DownloadStateStatus;

// The relay's own status changes take no room: the rows that others' requests add are recorded
// through a connection with a room of its own.
WriteRoom::Uncounted downloadStateRoom;

// Seven days of 86,400 seconds. It is subtracted from whole seconds, the unit of the LastUpdate
// column, not from a Time in microseconds.
constexpr std::int64_t kRecentSeconds = 604'800;
constexpr std::size_t kMostRecentDynamicDownloads = 20;
// The largest value ColumnUInt32 accepts. As a 32-bit retry limit can't exceed it, "RetryCount <
// limit" is false for every limit and GetDueDownloads passes over a FAILED row that carries it.
constexpr std::int64_t kNoMoreRetries = 4294967295;

// The state machine: kAllowed[current][new].
constexpr bool Y = true;
constexpr bool N = false;
// Rows and columns must follow the numeric order of the status enumeration. For example
// kAllowed[2][3] is Y, so DOWNLOADING may become COMPLETED, while kAllowed[0][2] is N, so a NEW
// row has to be queued first. The NEW column is N throughout: no existing row returns to NEW
// through SetState. The FAIL column is Y throughout.
constexpr std::array<std::array<bool, kDownloadStateStatusCount>, kDownloadStateStatusCount>
    kAllowed = {{
        // NEW REQ DL COMP FAIL QUEUED SUSP
        {N, Y, N, N, Y, Y, N},  // NEW
        {N, Y, N, N, Y, Y, N},  // REQUEST_SUBMITTED
        {N, N, Y, Y, Y, N, Y},  // DOWNLOADING
        {N, Y, N, N, Y, Y, N},  // COMPLETED
        {N, Y, N, N, Y, Y, N},  // FAILED
        {N, N, Y, Y, Y, N, Y},  // QUEUED
        {N, N, N, N, Y, Y, N},  // SUSPENDED
    }};

// The range checks come before the lookup because GetState casts the stored number to a status
// without checking it. A stored 9, for instance, makes every change refused instead of indexing
// past the table.
bool IsAllowed(Status from, Status to) noexcept {
  const auto f = static_cast<std::uint32_t>(from);
  const auto t = static_cast<std::uint32_t>(to);
  return f < kDownloadStateStatusCount && t < kDownloadStateStatusCount && kAllowed[f][t];
}

// Runs before a target's optional parts are dereferenced. Once it has passed, a target that is
// neither a URL request nor indexed must be dynamic, which the final else branches below rely on.
void RequireKind(const DownloadRequestTarget& target) {
  VYD_REQUIRE(target.IsURLRequest() || target.IsIndexed() || target.IsDynamic());
}

// Integer division drops the fraction, so 1,999,999 microseconds become 1 second. Every time
// written to or compared with LastUpdate goes through here to stay in that unit.
std::int64_t Seconds(Time time) noexcept { return time / kMicrosecondsPerSecond; }

// The first hash of a target with one, as its algorithm name and its hexadecimal digits.
struct StoredHash {
  UText<UTF8> algorithm;
  std::string hex;
  explicit StoredHash(const OpenSSLHashValue& hash)
      : algorithm(hash.AlgorithmName()), hex(hash.ToHexStdString()) {}
};

// SQLite integers are signed 64-bit, so a value above 2^63 - 1 is stored as a negative number with
// the same bits. ColumnOptionalUInt64 casts it back unchanged, but comparisons inside SQL would
// see the negative number.
void BindUInt(sqlite3_stmt* statement, int index, std::uint64_t value) {
  SQLite::BindInt64(statement, index, static_cast<std::int64_t>(value));
}

// The digest is a BLOB of its hexadecimal text in every statement: a text would compare unequal.
void BindHash(sqlite3_stmt* statement, int index, const StoredHash& hash) {
  // The hash takes two consecutive parameters, the algorithm at `index` and the digest at `index +
  // 1`. The caller's next parameter is therefore `index + 2`.
  SQLite::BindText(statement, index, hash.algorithm);
  SQLite::BindBlob(statement, index + 1, ConstByteRange(UText<UTF8>(hash.hex)));
}

std::uint32_t ColumnUInt32(sqlite3_stmt* statement, int column) {
  const std::int64_t value = SQLite::ColumnInt64(statement, column);
  // The shift leaves only the upper 32 bits. 4294967295 passes, 4294967296 leaves 1 and throws,
  // and a negative value such as -1 throws too because its upper bits are all set.
  if ((static_cast<std::uint64_t>(value) >> 32) != 0) {
    throw DownloadStateValueOutOfRange();
  }
  return static_cast<std::uint32_t>(value);
}

// SQLite's integer access gives 0 for NULL, so the column type is what tells an absent value from
// a stored 0. Ask before reading the value, since a read that converts it can make the reported
// type meaningless.
bool IsNull(sqlite3_stmt* statement, int column) noexcept {
  return SQLite::ColumnType(statement, column) == SQLite::kNullColumn;
}

std::optional<std::uint64_t> ColumnOptionalUInt64(sqlite3_stmt* statement, int column) {
  if (IsNull(statement, column)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(SQLite::ColumnInt64(statement, column));
}

// SQLite's blob access also yields the bytes of a TEXT value, so this one reader serves the URL
// and algorithm columns as well as the BLOB digests.
UText<UTF8> ColumnBytes(sqlite3_stmt* statement, int column) {
  const ConstByteRange bytes = SQLite::ColumnBlob(statement, column);
  return UText<UTF8>(bytes.begin, bytes.end);
}

// A hash from its algorithm and digest columns; none unless both are set.
std::optional<OpenSSLHashValue> ColumnHash(sqlite3_stmt* statement, int algorithm, int digest) {
  if (IsNull(statement, algorithm) || IsNull(statement, digest)) {
    return std::nullopt;
  }
  // The stored digest is hexadecimal text, so it is decoded to raw bytes first. The constructor
  // takes the digest before the algorithm, the reverse of the column order in the queries.
  const std::string bytes = HexDecode(ColumnBytes(statement, digest));
  return OpenSSLHashValue(UText<UTF8>(bytes), ColumnBytes(statement, algorithm));
}

// Every row of a prepared, bound statement, read by `read`; at most `limit` rows.
template <class Read>
void ForEachRow(SQLite::Statement& statement, Read read, std::size_t limit = SIZE_MAX) {
  SQLite::StepCursor cursor(statement);
  std::size_t rows = 0;
  // The step comes before the limit test. A limit of 0 still runs the statement once but reads
  // nothing, and a limit of 20 reads twenty rows even if more match.
  for (SQLite::Statement::Step(cursor); !cursor.IsDone() && rows < limit;
       SQLite::Statement::Step(cursor), ++rows) {
    read(statement.Get());
  }
}

// The result of the step is dropped, and nothing here looks at how many rows were touched. An
// update or delete whose key matches no row thus ends quietly.
void Run(SQLite::Statement& statement) { statement.Step(); }

// Readers of the column lists of the three tables.
DownloadRequestTarget URLRequestRow(sqlite3_stmt* row) {
  return DownloadRequestTarget::URLRequest(ColumnUInt32(row, 0));
}
// ActionID, DownloadIndex, URL, HashAlgorithm, HashValue, Size.
DownloadRequestTarget IndexedRow(sqlite3_stmt* row) {
  // The column numbers follow kIndexedColumns and must change with it. Hash and size may each be
  // absent, because an indexed download can be recorded before they are known.
  return DownloadRequestTarget::Indexed(ColumnUInt32(row, 0), ColumnUInt32(row, 1),
                                        ColumnBytes(row, 2), ColumnHash(row, 3, 4),
                                        ColumnOptionalUInt64(row, 5));
}
// ActionID, HashAlgorithm, HashValue, Size, URL.
DownloadRequestTarget DynamicRow(sqlite3_stmt* row) {
  const std::optional<OpenSSLHashValue> hash = ColumnHash(row, 1, 2);
  if (!hash.has_value()) {
    // A dynamic download is identified by its digest, so a row without one can't become a target.
    // The exception passes through ForEachRow and ends the whole listing, not just this row.
    throw NotADownloadRequestTarget("a dynamic download row has no digest");
  }
  return DownloadRequestTarget::Dynamic(ColumnUInt32(row, 0), *hash,
                                        static_cast<std::uint64_t>(SQLite::ColumnInt64(row, 3)),
                                        ColumnBytes(row, 4));
}

// These column lists and the row readers above form pairs. Reordering a list without its reader
// would put values into the wrong fields.
constexpr char kURLColumns[] = "select ActionID from URL_REQUESTS";
constexpr char kIndexedColumns[] =
    "select ActionID, DownloadIndex, URL, HashAlgorithm, HashValue, Size from INDEXED_DOWNLOADS";
// Also the start of the queries by action, by hash and by CRC, which append their own " where"
// condition and read through DynamicRow.
constexpr char kDynamicColumns[] =
    "select ActionID, HashAlgorithm, HashValue, Size, URL from DYNAMIC_DOWNLOADS";

// The three tables' rows selected by the same condition, URL requests first; `bind` binds the
// condition's parameters of each statement.
template <class Bind>
std::vector<DownloadRequestTarget> SelectFromEveryTable(sqlite3* connection,
                                                        const std::string& condition, Bind bind,
                                                        std::size_t most = SIZE_MAX) {
  std::vector<DownloadRequestTarget> targets;
  const std::pair<const char*, DownloadRequestTarget (*)(sqlite3_stmt*)> tables[] = {
      {kURLColumns, &URLRequestRow},
      {kIndexedColumns, &IndexedRow},
      {kDynamicColumns, &DynamicRow},
  };
  for (const auto& table : tables) {
    // A plain copy: lambdas cannot capture a structured binding on every compiler we build with.
    DownloadRequestTarget (*const read)(sqlite3_stmt*) = table.second;
    // One condition text is applied to all three tables, so it may name only columns they share,
    // such as Status, LastUpdate, RetryCount and ErrorCode. It needs no enclosing parentheses, as
    // nothing follows it.
    SQLite::Statement statement =
        SQLite::Prepare(connection, std::string(table.first) + " where " + condition);
    bind(statement.Get());
    // The limit is what remains of `most`. With most = 10, four URL requests and five indexed rows
    // leave room for one dynamic row. No table can add more than its remainder, so the unsigned
    // subtraction can't wrap below zero.
    ForEachRow(
        statement, [&](sqlite3_stmt* row) { targets.push_back(read(row)); },
        most - targets.size());
  }
  return targets;
}

// The statement must select exactly the columns of kDynamicColumns and have its parameters bound
// already.
std::vector<DownloadRequestTarget> SelectDynamic(SQLite::Statement& statement,
                                                 std::size_t limit = SIZE_MAX) {
  std::vector<DownloadRequestTarget> targets;
  ForEachRow(
      statement, [&](sqlite3_stmt* row) { targets.push_back(DynamicRow(row)); }, limit);
  return targets;
}

// One of three statements after the target's kind, with its key bound from parameter `first`:
// the action ID; the action ID and index; or the first hash's algorithm and digest.
struct RetryStatements {
  const char* urlRequest;
  const char* indexed;
  const char* dynamic;
};

// The flag and the texts must agree: with it set, each text's first parameter is the new retry
// count and the key starts at 2; without it, the key starts at 1. StopRetrying on an indexed
// target thus binds 4294967295, the action ID and the index as parameters 1, 2 and 3.
void RunRetryStatement(sqlite3* connection, const DownloadRequestTarget& target,
                       const RetryStatements& texts, bool bindNoMoreRetries) {
  RequireKind(target);
  const char* text = target.IsURLRequest() ? texts.urlRequest
                     : target.IsIndexed()  ? texts.indexed
                                           : texts.dynamic;
  SQLite::Statement statement = SQLite::Prepare(connection, text);
  int first = 1;
  if (bindNoMoreRetries) {
    SQLite::BindInt64(statement, first++, kNoMoreRetries);
  }
  // Dynamic rows are matched without action ID or URL, so one call changes the count of every row
  // with this digest. The target must have at least one hash for front() to be valid.
  if (target.IsDynamic()) {
    BindHash(statement, first, StoredHash(target.Hashes().front()));
  } else {
    BindUInt(statement, first, *target.ActionID());
    if (target.IsIndexed()) {
      BindUInt(statement, first + 1, *target.Index());
    }
  }
  Run(statement);
}

}  // namespace

DownloadState::DownloadState(const FileLocation& databasePath, std::int64_t busyTimeout)
    : DownloadState(databasePath, busyTimeout, downloadStateRoom) {}

DownloadState::DownloadState(const FileLocation& databasePath, std::int64_t busyTimeout,
                             WriteRoom& room)
    : database_(SQLite::OpenDatabase(databasePath, busyTimeout, room)) {
  // SQLite can otherwise take an unknown name in double quotes for a string literal, which would
  // turn a misspelt column into a constant instead of an error.
  SQLite::SwitchOffDoubleQuotedStrings(database_);
}

// The three queries select the same five columns in the same order, so the code after the branches
// reads any of them. Only the key differs: one parameter for a URL request, two for an indexed
// download, four for a dynamic one.
std::optional<DownloadStateRecord> DownloadState::GetState(const DownloadRequestTarget& target) {
  RequireKind(target);
  SQLite::Statement statement;
  if (target.IsURLRequest()) {
    statement = SQLite::Prepare(database_,
                                "select Status, LastUpdate, ErrorCode, ErrorString, RetryCount "
                                "from URL_REQUESTS where ActionID = ?");
    BindUInt(statement, 1, *target.ActionID());
  } else if (target.IsIndexed()) {
    statement = SQLite::Prepare(database_,
                                "select Status, LastUpdate, ErrorCode, ErrorString, RetryCount "
                                "from INDEXED_DOWNLOADS where ActionID = ? and DownloadIndex = ?");
    BindUInt(statement, 1, *target.ActionID());
    BindUInt(statement, 2, *target.Index());
  } else {
    statement = SQLite::Prepare(
        database_,
        "select Status, LastUpdate, ErrorCode, ErrorString, RetryCount from DYNAMIC_DOWNLOADS "
        "where ActionID = ? and HashAlgorithm = ? and HashValue = ? and URL = ?");
    BindUInt(statement, 1, *target.ActionID());
    BindHash(statement, 2, StoredHash(target.Hashes().front()));
    SQLite::BindText(statement, 4, target.URL()->Text());
  }
  if (statement.Step() != SQLite::kRow) {
    return std::nullopt;
  }
  DownloadStateRecord record;
  // Only the 32-bit range is checked here. A number outside the enumeration is still returned as a
  // status, and IsAllowed refuses any change from it.
  record.status = static_cast<Status>(ColumnUInt32(statement, 0));
  // The fraction dropped on writing doesn't come back: a time of 5,700,000 microseconds is stored
  // as 5 and read as 5,000,000.
  record.lastUpdate = SQLite::ColumnInt64(statement, 1) * kMicrosecondsPerSecond;
  // An error is reported only when both its code and its text are set, which is how SetState
  // writes them.
  if (!IsNull(statement, 2) && !IsNull(statement, 3)) {
    record.error = DownloadErrorRecord{ColumnUInt32(statement, 2),
                                       CopiedUString<UTF8>(ColumnBytes(statement, 3))};
  }
  record.retryCount = ColumnUInt32(statement, 4);
  return record;
}

DownloadStateRecord DownloadState::SetState(const DownloadRequestTarget& target,
                                            const DownloadStateRecord& record) {
  // This read and the later write are separate statements. They form one unit only when the caller
  // has begun a transaction on Connection().
  const std::optional<DownloadStateRecord> current = GetState(target);
  // Without a row there is no old status to check, so the first record of a target may have any
  // status.
  if (current.has_value() && !IsAllowed(current->status, record.status)) {
    throw InvalidDownloadStateChange(FormatText("Invalid download state change ({curr} -> {next})",
                                                DownloadStateStatusName(current->status),
                                                DownloadStateStatusName(record.status))
                                         .Text());
  }
  const UText<UTF8> newName = DownloadStateStatusName(record.status);
  RequireKind(target);
  SQLite::Statement statement;
  // The parameter number of Status; LastUpdate, ErrorCode and ErrorString take the three after it
  // in every statement below. Updates name these four first, so `next` stays 1 and their keys
  // start at 5. Inserts put the target's columns first, which moves `next` to 2 for URL requests
  // and to 7 for the other two.
  int next = 1;
  if (!current.has_value()) {
    if (target.IsURLRequest()) {
      statement = SQLite::Prepare(
          database_,
          "insert into URL_REQUESTS ( ActionID, Status, LastUpdate, RetryCount, ErrorCode, "
          "ErrorString ) values                   (        ?,      ?,          ?,          0,     "
          "    ?,           ? ) ");
      BindUInt(statement, 1, *target.ActionID());
      next = 2;
    } else if (target.IsIndexed()) {
      statement = SQLite::Prepare(
          database_,
          "insert into INDEXED_DOWNLOADS ( ActionID, DownloadIndex, URL, HashAlgorithm, "
          "HashValue, Size, Status, LastUpdate, RetryCount, ErrorCode, ErrorString ) values       "
          "                 (        ?,             ?,   ?,             ?,         ?,    ?,      "
          "?,          ?,          0,         ?,           ? )");
      BindUInt(statement, 1, *target.ActionID());
      BindUInt(statement, 2, *target.Index());
      SQLite::BindText(statement, 3, target.URL()->Text());
      // SQLite treats a parameter left unbound as NULL. An indexed target without hash or size
      // therefore gets NULL in those columns, which ColumnHash and ColumnOptionalUInt64 later read
      // as none.
      if (!target.Hashes().empty()) {
        BindHash(statement, 4, StoredHash(target.Hashes().front()));
      }
      if (target.Size().has_value()) {
        BindUInt(statement, 6, *target.Size());
      }
      // Parameters 4 to 6 are counted even when they were left unbound, so the status is always
      // number 7.
      next = 7;
    } else {
      statement = SQLite::Prepare(
          database_,
          "insert into DYNAMIC_DOWNLOADS ( ActionID, HashAlgorithm, HashValue, URL, Size, CRC, "
          "Status, LastUpdate, RetryCount, ErrorCode, ErrorString ) values                        "
          "           (        ?,             ?,         ?,   ?,    ?,   ?,      ?,          ?,  "
          "        0,         ?,           ? ) ");
      BindUInt(statement, 1, *target.ActionID());
      BindHash(statement, 2, StoredHash(target.Hashes().front()));
      SQLite::BindText(statement, 4, target.URL()->Text());
      // Size is dereferenced without a test, so a dynamic target must have one, unlike an indexed
      // target.
      BindUInt(statement, 5, *target.Size());
      // Stored only so that FindDynamicDownloadsByCRC can find the row. It is computed from the
      // first hash, the same one that forms the row's key.
      BindUInt(statement, 6, DownloadStateCRC(target.Hashes().front()));
      next = 7;
    }
  } else if (target.IsURLRequest()) {
    statement = SQLite::Prepare(database_,
                                "update URL_REQUESTS set Status = ?, LastUpdate = ?, ErrorCode = "
                                "?, ErrorString = ? where ActionID = ?");
    BindUInt(statement, 5, *target.ActionID());
  } else if (target.IsIndexed()) {
    // An update leaves URL, hash and size as they are, even if this target carries different ones.
    // SetIndexedHash and SetIndexedSize change those columns.
    statement = SQLite::Prepare(
        database_,
        "update INDEXED_DOWNLOADS set Status = ?, LastUpdate = ?, ErrorCode = ?, ErrorString = ? "
        "where ActionID = ? and DownloadIndex = ?");
    BindUInt(statement, 5, *target.ActionID());
    BindUInt(statement, 6, *target.Index());
  } else {
    // In "?where" SQLite ends the parameter at the first character that isn't a digit, so the
    // keyword is read separately. The hash fills parameters 6 and 7, which puts the URL at 8.
    statement = SQLite::Prepare(
        database_,
        "update DYNAMIC_DOWNLOADS set Status = ?, LastUpdate = ?, ErrorCode = ?, ErrorString = "
        "?where ActionID = ? and HashAlgorithm = ? and HashValue = ? and URL = ?");
    BindUInt(statement, 5, *target.ActionID());
    BindHash(statement, 6, StoredHash(target.Hashes().front()));
    SQLite::BindText(statement, 8, target.URL()->Text());
  }
  BindUInt(statement, next, static_cast<std::uint32_t>(record.status));
  SQLite::BindInt64(statement, next + 1, Seconds(record.lastUpdate));
  // Without an error both parameters stay unbound and are written as NULL. A row that goes from
  // FAILED to QUEUED thereby loses its old error.
  if (record.error.has_value()) {
    BindUInt(statement, next + 2, record.error->kind);
    SQLite::BindText(statement, next + 3, record.error->message.Text());
  }
  Run(statement);
  // Logged after the write, so a statement that throws leaves no line claiming a change.
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "DownloadState: download {"
                              << FormatDownloadRequestTarget(target).Text() << "} changed from "
                              << (current.has_value() ? DownloadStateStatusName(current->status)
                                                      : UText<UTF8>("no state"))
                              << " to " << newName;
  }
  // This is the caller's record, not the stored row. Its time still has its microseconds, and its
  // retry count may differ from the column, which SetState sets to 0 on insert and never updates.
  return record;
}

DownloadStateRecord DownloadState::SetStatusNow(const DownloadRequestTarget& target,
                                                DownloadStateStatus status) {
  DownloadStateRecord record;
  record.status = status;
  record.lastUpdate = CurrentTime();
  return SetState(target, record);
}

// Succeeds only for a target without a row, since no status may change to NEW; otherwise SetState
// throws InvalidDownloadStateChange.
DownloadStateRecord DownloadState::SetNew(const DownloadRequestTarget& target) {
  return SetStatusNow(target, Status::kNew);
}

DownloadStateRecord DownloadState::SetRequestSubmitted(const DownloadRequestTarget& target) {
  return SetStatusNow(target, Status::kRequestSubmitted);
}

// Not repeatable: a row that is already QUEUED refuses QUEUED.
DownloadStateRecord DownloadState::SetQueued(const DownloadRequestTarget& target) {
  return SetStatusNow(target, Status::kQueued);
}

// An existing row must be QUEUED or already DOWNLOADING. Repeating the call while downloading is
// allowed and refreshes LastUpdate.
DownloadStateRecord DownloadState::SetDownloading(const DownloadRequestTarget& target) {
  return SetStatusNow(target, Status::kDownloading);
}

DownloadStateRecord DownloadState::SetCompleted(const DownloadRequestTarget& target) {
  return SetStatusNow(target, Status::kCompleted);
}

DownloadStateRecord DownloadState::SetSuspended(const DownloadRequestTarget& target) {
  return SetStatusNow(target, Status::kSuspended);
}

// Every listed status may change to FAILED, including FAILED itself, which replaces the error and
// time. The retry count isn't raised here; that takes a separate call to IncrementRetryCount.
DownloadStateRecord DownloadState::SetFailed(const DownloadRequestTarget& target,
                                             const DownloadErrorRecord& error) {
  DownloadStateRecord record;
  record.status = Status::kFailed;
  record.lastUpdate = CurrentTime();
  record.error = error;
  const DownloadStateRecord stored = SetState(target, record);
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Download failed: " << FormatDownloadRequestTarget(target).Text()
                              << " \nReason: " << error.message.Text();
  }
  return stored;
}

std::vector<DownloadRequestTarget> DownloadState::GetDueDownloads(std::uint32_t retryLimit,
                                                                  std::int64_t retryInterval,
                                                                  std::size_t most) {
  // Read once, so all three tables are judged against the same moment.
  const Time now = CurrentTime();
  // With now = 10,000 s, an interval of 600 s and a limit of 3, a FAILED row with 2 retries is due
  // at LastUpdate 9,400 or earlier, not at 9,401, and due again at 10,001, which lies in the
  // future. With 3 retries it is not due at all. NEW rows are due whatever their count or time.
  return SelectFromEveryTable(
      database_,
      "( Status = ? )    or ( Status = ? and RetryCount < ? and ( LastUpdate > ? or LastUpdate "
      "<= ? ) )",
      [&](sqlite3_stmt* statement) {
        BindUInt(statement, 1, static_cast<std::uint32_t>(Status::kNew));
        BindUInt(statement, 2, static_cast<std::uint32_t>(Status::kFailed));
        BindUInt(statement, 3, retryLimit);
        SQLite::BindInt64(statement, 4, Seconds(now));
        SQLite::BindInt64(statement, 5, Seconds(now - retryInterval));
      },
      most);
}

std::vector<DownloadRequestTarget> DownloadState::GetSuspendedDownloads(std::size_t most) {
  return SelectFromEveryTable(
      database_, "Status = ?",
      [](sqlite3_stmt* statement) {
        BindUInt(statement, 1, static_cast<std::uint32_t>(Status::kSuspended));
      },
      most);
}

std::vector<DownloadRequestTarget> DownloadState::GetFailedDownloads(std::uint32_t errorKind,
                                                                     std::size_t most) {
  // A NULL ErrorCode equals nothing in SQL, so FAILED rows recorded without an error are never
  // matched.
  return SelectFromEveryTable(
      database_, "Status = ? and ErrorCode = ?",
      [errorKind](sqlite3_stmt* statement) {
        BindUInt(statement, 1, static_cast<std::uint32_t>(Status::kFailed));
        BindUInt(statement, 2, errorKind);
      },
      most);
}

void DownloadState::DeleteAll() {
  // Each table is emptied by its own statement. If one fails, the loop stops and the tables before
  // it stay empty unless the caller's transaction is rolled back.
  for (const char* text : {"delete from DYNAMIC_DOWNLOADS", "delete from INDEXED_DOWNLOADS",
                           "delete from URL_REQUESTS"}) {
    SQLite::Statement statement = SQLite::Prepare(database_, text);
    Run(statement);
  }
}

void DownloadState::ResetRetryCount(const DownloadRequestTarget& target) {
  RunRetryStatement(
      database_, target,
      {"update URL_REQUESTS set RetryCount = 0 where ActionID = ?",
       "update INDEXED_DOWNLOADS set RetryCount = 0 where ActionID = ? and DownloadIndex = ?",
       "update DYNAMIC_DOWNLOADS set RetryCount = 0 where HashAlgorithm = ? and HashValue = ?"},
      false);
}

void DownloadState::IncrementRetryCount(const DownloadRequestTarget& target) {
  RunRetryStatement(database_, target,
                    // A row whose retries were stopped (4294967295) keeps its mark: one more
                    // would leave the 32-bit range and make the row unreadable.
                    {"update URL_REQUESTS set RetryCount = RetryCount + 1 where ActionID = ? "
                     "and RetryCount < 4294967295",
                     "update INDEXED_DOWNLOADS set RetryCount = RetryCount + 1 where ActionID = ? "
                     "and DownloadIndex = ? and RetryCount < 4294967295",
                     "update DYNAMIC_DOWNLOADS set RetryCount = RetryCount + 1 where HashAlgorithm "
                     "= ? and HashValue = ? and RetryCount < 4294967295"},
                    false);
}

// The mark survives status changes and IncrementRetryCount. ResetRetryCount lifts it by setting
// the count back to 0.
void DownloadState::StopRetrying(const DownloadRequestTarget& target) {
  RunRetryStatement(
      database_, target,
      {"update URL_REQUESTS set RetryCount = ? where ActionID = ?",
       "update INDEXED_DOWNLOADS set RetryCount = ? where ActionID = ? and DownloadIndex = ?",
       "update DYNAMIC_DOWNLOADS set RetryCount = ? where HashAlgorithm = ? and HashValue = ?"},
      true);
}

void DownloadState::DeleteUpdatedBefore(Time time) {
  for (const char* text : {"delete from URL_REQUESTS where LastUpdate < ?",
                           "delete from INDEXED_DOWNLOADS where LastUpdate < ?",
                           "delete from DYNAMIC_DOWNLOADS where LastUpdate < ?"}) {
    SQLite::Statement statement = SQLite::Prepare(database_, text);
    // The time is cut to whole seconds and the comparison is strict: for 100.9 s the bound is 100,
    // so a row stamped 100 stays and one stamped 99 goes.
    SQLite::BindInt64(statement, 1, Seconds(time));
    Run(statement);
  }
}

std::vector<std::uint32_t> DownloadState::GetActionIDs() {
  // "union" itself removes duplicates across both tables, so an action with indexed and dynamic
  // rows appears once. Actions that have only a URL request are not included.
  SQLite::Statement statement =
      SQLite::Prepare(database_,
                      "select distinct ActionID from INDEXED_DOWNLOADS union select distinct "
                      "ActionID from DYNAMIC_DOWNLOADS");
  std::vector<std::uint32_t> actions;
  ForEachRow(statement, [&](sqlite3_stmt* row) { actions.push_back(ColumnUInt32(row, 0)); });
  return actions;
}

std::vector<DownloadRequestTarget> DownloadState::GetIndexedDownloads(std::uint32_t actionID) {
  // The action ID is already known and not selected, so each column sits one place lower than in
  // kIndexedColumns and IndexedRow can't read these rows.
  SQLite::Statement statement = SQLite::Prepare(
      database_,
      "select DownloadIndex, URL, HashAlgorithm, HashValue, Size from INDEXED_DOWNLOADS where "
      "ActionID = ?");
  BindUInt(statement, 1, actionID);
  std::vector<DownloadRequestTarget> targets;
  ForEachRow(statement, [&](sqlite3_stmt* row) {
    targets.push_back(DownloadRequestTarget::Indexed(actionID, ColumnUInt32(row, 0),
                                                     ColumnBytes(row, 1), ColumnHash(row, 2, 3),
                                                     ColumnOptionalUInt64(row, 4)));
  });
  return targets;
}

std::vector<DownloadRequestTarget> DownloadState::GetRecentDynamicDownloads(
    std::uint32_t actionID) {
  SQLite::Statement statement = SQLite::Prepare(
      database_, std::string(kDynamicColumns) + " where ActionID = ? and LastUpdate >= ?");
  BindUInt(statement, 1, actionID);
  // The bound is inclusive: at 1,000,000 s it is 395,200, and a row stamped exactly that still
  // counts.
  SQLite::BindInt64(statement, 2, Seconds(CurrentTime()) - kRecentSeconds);
  // The query asks for no order, so with more than 20 matches the result holds those SQLite yields
  // first.
  return SelectDynamic(statement, kMostRecentDynamicDownloads);
}

std::vector<DownloadRequestTarget> DownloadState::FindDynamicDownloadsByHash(
    const OpenSSLHashValue& hash) {
  SQLite::Statement statement = SQLite::Prepare(
      database_, std::string(kDynamicColumns) +
                     " where HashAlgorithm = ? and HashValue = ? and LastUpdate >= ?");
  BindHash(statement, 1, StoredHash(hash));
  // Parameter 3, because BindHash has used 1 and 2.
  SQLite::BindInt64(statement, 3, Seconds(CurrentTime()) - kRecentSeconds);
  return SelectDynamic(statement);
}

// Different digests can share a CRC, so the result may mix downloads of several digests; compare
// the hashes when one particular digest is meant.
std::vector<DownloadRequestTarget> DownloadState::FindDynamicDownloadsByCRC(std::uint32_t crc) {
  SQLite::Statement statement = SQLite::Prepare(
      database_, std::string(kDynamicColumns) + " where CRC = ? and LastUpdate >= ?");
  BindUInt(statement, 1, crc);
  SQLite::BindInt64(statement, 2, Seconds(CurrentTime()) - kRecentSeconds);
  return SelectDynamic(statement);
}

std::optional<OpenSSLHashValue> DownloadState::GetIndexedHash(std::uint32_t actionID,
                                                              std::uint32_t index) {
  SQLite::Statement statement = SQLite::Prepare(
      database_,
      "select HashAlgorithm, HashValue from INDEXED_DOWNLOADS where ActionID = ? and "
      "DownloadIndex = ?");
  BindUInt(statement, 1, actionID);
  BindUInt(statement, 2, index);
  if (statement.Step() != SQLite::kRow) {
    return std::nullopt;
  }
  return ColumnHash(statement, 0, 1);
}

std::optional<CopiedUString<UTF8>> DownloadState::GetIndexedURL(std::uint32_t actionID,
                                                                std::uint32_t index) {
  SQLite::Statement statement = SQLite::Prepare(
      database_, "select URL from INDEXED_DOWNLOADS where ActionID = ? and DownloadIndex = ?");
  BindUInt(statement, 1, actionID);
  BindUInt(statement, 2, index);
  if (statement.Step() != SQLite::kRow) {
    return std::nullopt;
  }
  return CopiedUString<UTF8>(ColumnBytes(statement, 0));
}

namespace {

// `text` must select a single integer column and take the action ID and index as parameters 1 and
// 2. A missing row and a NULL value give the same empty answer.
std::optional<std::uint64_t> IndexedColumn(sqlite3* connection, const char* text,
                                           std::uint32_t actionID, std::uint32_t index) {
  SQLite::Statement statement = SQLite::Prepare(connection, text);
  BindUInt(statement, 1, actionID);
  BindUInt(statement, 2, index);
  if (statement.Step() != SQLite::kRow) {
    return std::nullopt;
  }
  return ColumnOptionalUInt64(statement, 0);
}

// `text` must take the value first, then the action ID and the index. It creates no row: without a
// match the value is dropped silently.
void SetIndexedColumn(sqlite3* connection, const char* text, std::uint64_t value,
                      std::uint32_t actionID, std::uint32_t index) {
  SQLite::Statement statement = SQLite::Prepare(connection, text);
  BindUInt(statement, 1, value);
  BindUInt(statement, 2, actionID);
  BindUInt(statement, 3, index);
  Run(statement);
}

}  // namespace

std::optional<std::uint64_t> DownloadState::GetIndexedSize(std::uint32_t actionID,
                                                           std::uint32_t index) {
  return IndexedColumn(
      database_, "select Size from INDEXED_DOWNLOADS where ActionID = ? and DownloadIndex = ?",
      actionID, index);
}

std::optional<std::uint64_t> DownloadState::GetContentLength(std::uint32_t actionID,
                                                             std::uint32_t index) {
  // ContentLength is a column apart from Size. SetState's insert doesn't name it; SetContentLength
  // is what fills it.
  return IndexedColumn(
      database_,
      "select ContentLength from INDEXED_DOWNLOADS where ActionID = ? and DownloadIndex = ?",
      actionID, index);
}

void DownloadState::SetIndexedHash(std::uint32_t actionID, std::uint32_t index,
                                   const OpenSSLHashValue& hash) {
  // Algorithm and digest are replaced together, so a row can't pair one hash's name with another's
  // digest. Status and LastUpdate are untouched.
  SQLite::Statement statement = SQLite::Prepare(
      database_,
      "update INDEXED_DOWNLOADS set HashAlgorithm = ?, HashValue = ? where ActionID = ? and "
      "DownloadIndex = ?");
  BindHash(statement, 1, StoredHash(hash));
  BindUInt(statement, 3, actionID);
  BindUInt(statement, 4, index);
  Run(statement);
}

void DownloadState::SetIndexedSize(std::uint32_t actionID, std::uint32_t index,
                                   std::uint64_t size) {
  SetIndexedColumn(database_,
                   "update INDEXED_DOWNLOADS set Size = ? where ActionID = ? and DownloadIndex = ?",
                   size, actionID, index);
}

void DownloadState::SetContentLength(std::uint32_t actionID, std::uint32_t index,
                                     std::uint64_t length) {
  SetIndexedColumn(
      database_,
      "update INDEXED_DOWNLOADS set ContentLength = ? where ActionID = ? and DownloadIndex = ?",
      length, actionID, index);
}

void DownloadState::ReplaceActionDownloads(std::uint32_t actionID,
                                           const std::vector<DownloadRequestTarget>& targets) {
  // The delete must come first: SetNew refuses a target that still has a row. It also discards the
  // old retry counts and errors, as the new rows start at 0 without an error.
  SQLite::Statement statement =
      SQLite::Prepare(database_, "delete from INDEXED_DOWNLOADS where ActionID = ?");
  BindUInt(statement, 1, actionID);
  Run(statement);
  for (const DownloadRequestTarget& target : targets) {
    // The row is stored under the target's own action ID, not `actionID`. Two indexed targets with
    // the same action and index make the second call throw, after the earlier ones have been
    // inserted.
    SetNew(target);
  }
}

void DownloadState::ResetInterruptedDownloads() {
  // SQL parameters can't stand for table names, so the name is joined into the text; it comes only
  // from this fixed list.
  for (const char* table : {"URL_REQUESTS", "INDEXED_DOWNLOADS", "DYNAMIC_DOWNLOADS"}) {
    SQLite::Statement statement = SQLite::Prepare(
        database_, std::string("update ") + table +
                       " set Status = ?, ErrorCode = ?, ErrorString = ? where Status = ? or "
                       "Status = ?");
    // Written directly because SetState allows no change to NEW. Parameters 2 and 3 stay unbound,
    // hence NULL, and clear the error. LastUpdate and RetryCount keep their values, yet
    // GetDueDownloads picks the rows up at once since NEW ignores both. Run it before downloads
    // start, or rows in active use would be reset too.
    BindUInt(statement, 1, static_cast<std::uint32_t>(Status::kNew));
    BindUInt(statement, 4, static_cast<std::uint32_t>(Status::kDownloading));
    BindUInt(statement, 5, static_cast<std::uint32_t>(Status::kQueued));
    Run(statement);
  }
}
