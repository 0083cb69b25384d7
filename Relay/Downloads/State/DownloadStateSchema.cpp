/*
 * Brings a download state database to the current schema and makes the same calls on each start.
 * Create ensures that DBINFO exists, reads the version row through StoredVersion, lets Upgrade
 * empty a file with another version, and then writes the version, the status names and the
 * download tables. The version row is overwritten only after Upgrade returns, so a run that ends
 * between two drops still finds the old number next time and drops again. The "if not exists" and
 * "replace" forms make a repeated run on a current file harmless to its download rows.
 */
#include "Relay/Downloads/State/DownloadStateSchema.h"

#include <optional>

#include "Relay/Downloads/State/Errors.h"
#include "Relay/Downloads/Targets/DownloadStateStatus.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"

namespace {

constexpr char kCreateDBInfo[] =
    "create table if not exists DBINFO (    NAME              VARCHAR(80),     IVALUE            "
    "INTEGER,     PRIMARY KEY (NAME) )";
constexpr char kCreateDownloadString[] =
    "create table if not exists DOWNLOAD_STRING (     Status            INTEGER        NOT NULL,  "
    "   String            TEXT           NOT NULL,     PRIMARY KEY ( Status ) )";
// The key holds the digest and the URL, so one action may have several rows for a digest, and
// several actions may share it. TEXT affinity leaves a blob as it is, so HashValue can hold raw
// digest bytes despite its declared type.
constexpr char kCreateDynamicDownloads[] =
    "create table if not exists DYNAMIC_DOWNLOADS (     ActionID          INTEGER        NOT "
    "NULL,     HashAlgorithm     TEXT           NOT NULL,     HashValue         TEXT           "
    "NOT NULL,     URL               TEXT           NOT NULL,     Size              INTEGER      "
    "  NOT NULL,     CRC               INTEGER        NOT NULL,     Status            INTEGER    "
    "    NOT NULL,     LastUpdate        INTEGER        NOT NULL,     RetryCount        INTEGER  "
    "      NOT NULL,     ErrorCode         INTEGER                ,     ErrorString       TEXT   "
    "                ,     PRIMARY KEY ( ActionID, HashValue, URL ) )";
// The digest, Size and ContentLength may be NULL here, unlike in DYNAMIC_DOWNLOADS, because a row
// is keyed by its index and can exist before they are known.
constexpr char kCreateIndexedDownloads[] =
    "create table if not exists INDEXED_DOWNLOADS (     ActionID          INTEGER        NOT "
    "NULL,     DownloadIndex     INTEGER        NOT NULL,     URL               TEXT           "
    "NOT NULL,     HashAlgorithm     TEXT                   ,     HashValue         TEXT        "
    "           ,     Size              INTEGER                ,     ContentLength     INTEGER   "
    "             ,     Status            INTEGER        NOT NULL,     LastUpdate        INTEGER "
    "       NOT NULL,     RetryCount        INTEGER        NOT NULL,     ErrorCode         "
    "INTEGER                ,     ErrorString       TEXT                   ,     PRIMARY KEY ( "
    "ActionID, DownloadIndex ) )";
constexpr char kCreateURLRequests[] =
    "create table if not exists URL_REQUESTS (     ActionID          INTEGER        NOT NULL,    "
    " Status            INTEGER        NOT NULL,     LastUpdate        INTEGER        NOT NULL,  "
    "   RetryCount        INTEGER        NOT NULL,     ErrorCode         INTEGER                ,"
    "     ErrorString       TEXT                   ,     PRIMARY KEY ( ActionID ) )";

// The stored version, when there is one. Single quotes: "VERSION" in double quotes would be a
// column name, read as a string only by a fallback that the state's connections switch off.
std::optional<std::int64_t> StoredVersion(sqlite3* connection) {
  SQLite::Statement statement =
      SQLite::Prepare(connection, "select IVALUE from DBINFO where NAME = 'VERSION'; ");
  // No row is kept apart from a stored 0: a fresh DBINFO skips the upgrade, while a stored 0 goes
  // through it.
  if (statement.Step() != SQLite::kRow) {
    return std::nullopt;
  }
  const std::int64_t version = SQLite::ColumnInt64(statement, 0);
  // The unsigned cast catches negative values too: -1 has all its upper bits set and is refused
  // just like 4294967296, while 4294967295 passes.
  if ((static_cast<std::uint64_t>(version) >> 32) != 0) {
    throw DownloadStateValueOutOfRange();
  }
  return version;
}

}  // namespace

void DownloadStateSchema::Create(sqlite3* connection) {
  // Must come first, since preparing the select in StoredVersion fails when the table does not
  // exist.
  SQLite::Exec(connection, kCreateDBInfo);
  const std::optional<std::int64_t> version = StoredVersion(connection);
  // A stored 6 is upgraded and the run goes on; a stored 8 makes Upgrade raise, which leaves
  // Create before the version is overwritten.
  if (version.has_value() && *version != SCHEMA_VERSION) {
    Upgrade(connection, *version);
  }
  SQLite::Statement storeVersion = SQLite::Prepare(
      connection, "replace into DBINFO ( NAME, IVALUE ) values              (    ?,      ? ) ");
  SQLite::BindText(storeVersion, 1, "VERSION");
  SQLite::BindInt64(storeVersion, 2, SCHEMA_VERSION);
  storeVersion.Step();
  // Runs after Upgrade, which drops this table, and before the insert below is prepared, which
  // needs it to exist.
  SQLite::Exec(connection, kCreateDownloadString);
  SQLite::Statement storeName = SQLite::Prepare(
      connection,
      "replace into DOWNLOAD_STRING ( Status, String ) values                       (      ?,     "
      " ? ) ");
  for (std::uint32_t status = 0; status < kDownloadStateStatusCount; ++status) {
    SQLite::BindInt64(storeName, 1, status);
    SQLite::BindText(storeName, 2,
                     DownloadStateStatusName(static_cast<DownloadStateStatus>(status)));
    storeName.Step();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // round depends on this.
    storeName.Reset();
  }
  for (const char* create :
       {kCreateDynamicDownloads, kCreateIndexedDownloads, kCreateURLRequests}) {
    SQLite::Exec(connection, create);
  }
}

void DownloadStateSchema::Upgrade(sqlite3* connection, std::int64_t schemaVersion) {
  VYD_REQUIRE(schemaVersion < SCHEMA_VERSION);
  for (const char* drop :
       {"drop table DOWNLOAD_STATUS", "drop table DOWNLOAD_STRING",
        "drop table DOWNLOAD_ACTIONID_HSP", "drop table INDEXED_DOWNLOADS",
        "drop table DYNAMIC_DOWNLOADS", "drop table URL_REQUESTS", "drop table HASH_MAPPINGS"}) {
    // The drops have no "if exists", so an absent table raises. The try block sits inside the loop
    // so that one such failure does not keep the later tables from being dropped.
    try {
      SQLite::Exec(connection, drop);
    } catch (const SQLite::Error&) {
      // A table that an older version never had: nothing to drop.
    }
  }
}
