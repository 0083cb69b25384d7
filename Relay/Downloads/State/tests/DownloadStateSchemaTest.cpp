/*
 * Runs the relay's start-up against a real SQLite file in a scratch folder and reads the result
 * back through separate connections. The tests cover a new file, an older version, a newer one and
 * a plain restart. They call StartUp once to get a valid database, change it with raw SQL where a
 * special case is needed, and call StartUp again to see what the schema code and the reset do with
 * it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/State/DownloadStateSchema.h"
#include "Relay/Downloads/State/tests/DownloadStateTestSupport.h"
#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/SQLite/Errors.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The tables as a reader of the file finds them, blanks and all.
const std::vector<std::string> kStoredTables = {
    "DBINFO|CREATE TABLE DBINFO (    NAME              VARCHAR(80),     IVALUE            INTEGER, "
    "    PRIMARY KEY (NAME) )",
    "DOWNLOAD_STRING|CREATE TABLE DOWNLOAD_STRING (     Status            INTEGER        NOT NULL, "
    "    String            TEXT           NOT NULL,     PRIMARY KEY ( Status ) )",
    "DYNAMIC_DOWNLOADS|CREATE TABLE DYNAMIC_DOWNLOADS (     ActionID          INTEGER        NOT "
    "NULL,     HashAlgorithm     TEXT           NOT NULL,     HashValue         TEXT           NOT "
    "NULL,     URL               TEXT           NOT NULL,     Size              INTEGER        NOT "
    "NULL,     CRC               INTEGER        NOT NULL,     Status            INTEGER        NOT "
    "NULL,     LastUpdate        INTEGER        NOT NULL,     RetryCount        INTEGER        NOT "
    "NULL,     ErrorCode         INTEGER                ,     ErrorString       TEXT             "
    "      ,     PRIMARY KEY ( ActionID, HashValue, URL ) )",
    "INDEXED_DOWNLOADS|CREATE TABLE INDEXED_DOWNLOADS (     ActionID          INTEGER        NOT "
    "NULL,     DownloadIndex     INTEGER        NOT NULL,     URL               TEXT           NOT "
    "NULL,     HashAlgorithm     TEXT                   ,     HashValue         TEXT             "
    "      ,     Size              INTEGER                ,     ContentLength     INTEGER          "
    "      ,     Status            INTEGER        NOT NULL,     LastUpdate        INTEGER        "
    "NOT "
    "NULL,     RetryCount        INTEGER        NOT NULL,     ErrorCode         INTEGER            "
    "    ,     ErrorString       TEXT                   ,     PRIMARY KEY ( ActionID, "
    "DownloadIndex "
    ") )",
    "URL_REQUESTS|CREATE TABLE URL_REQUESTS (     ActionID          INTEGER        NOT NULL,     "
    "Status            INTEGER        NOT NULL,     LastUpdate        INTEGER        NOT NULL,     "
    "RetryCount        INTEGER        NOT NULL,     ErrorCode         INTEGER                ,     "
    "ErrorString       TEXT                   ,     PRIMARY KEY ( ActionID ) )",
};

// SQLite stores the text from the table name on as written but puts its own "CREATE TABLE " in
// front, which is why the expected texts lack "if not exists". The type filter leaves out the
// automatic indexes of the primary keys, and the order by name matches the order of kStoredTables.
constexpr char kTables[] =
    "select name || '|' || sql from sqlite_master where type = 'table' order by name";
// Each row reads: kind, action ID, status, error code, error text, retries, last update. The
// quote() calls are needed because joining a NULL with || makes the whole text NULL; with them it
// shows as the word NULL.
constexpr char kDownloadRows[] =
    "select 'url ' || ActionID || ' ' || Status || ' ' || quote(ErrorCode) || ' ' || "
    "quote(ErrorString) || ' ' || RetryCount || ' ' || LastUpdate from URL_REQUESTS union all "
    "select 'indexed ' || ActionID || ' ' || Status || ' ' || quote(ErrorCode) || ' ' || "
    "quote(ErrorString) || ' ' || RetryCount || ' ' || LastUpdate from INDEXED_DOWNLOADS union "
    "all select 'dynamic ' || ActionID || ' ' || Status || ' ' || quote(ErrorCode) || ' ' || "
    "quote(ErrorString) || ' ' || RetryCount || ' ' || LastUpdate from DYNAMIC_DOWNLOADS";

struct DownloadStateSchemaTest : ::testing::Test, DownloadStateFixture {};

TEST_F(DownloadStateSchemaTest, ANewFileGetsVersionSevenNamesAndTables) {
  StartUp();
  EXPECT_TRUE(std::filesystem::is_directory(scratch.Path("downloads")));
  EXPECT_THAT(Rows("select NAME || '|' || IVALUE from DBINFO"), ElementsAre("VERSION|7"));
  EXPECT_THAT(Rows("select Status || '|' || String from DOWNLOAD_STRING order by Status"),
              ElementsAre("0|NEW", "1|REQUEST_SUBMITTED", "2|DOWNLOADING", "3|COMPLETED",
                          "4|FAILED", "5|QUEUED", "6|SUSPENDED"));
  EXPECT_EQ(Rows(kTables), kStoredTables);
}

// An older file loses every download row and table; its DBINFO stays, now at 7.
TEST_F(DownloadStateSchemaTest, AnOlderVersionDropsEveryDownloadTable) {
  StartUp();
  {
    // The inner block closes this connection before the file is altered and started up again.
    DownloadState state(DatabasePath());
    state.SetQueued(DownloadRequestTarget::URLRequest(1));
    state.SetQueued(DownloadRequestTarget::Indexed(1, 1, "u"));
    state.SetQueued(DownloadRequestTarget::Dynamic(1, OpenSSLHashValue("abc", kSHA1NID), 3, "u"));
  }
  // Only the number is set back; the tables still have the current layout, so what is dropped
  // depends on the stored version and not on the columns. HASH_MAPPINGS stands for a table that
  // the current schema no longer creates. The update has no where clause and so must run before
  // OTHER is inserted, or OTHER would become 6 as well.
  Exec(
      "create table HASH_MAPPINGS (a); insert into HASH_MAPPINGS values (1);"
      "update DBINFO set IVALUE = 6; insert into DBINFO values ('OTHER', 1)");
  StartUp();
  EXPECT_TRUE(Rows(kDownloadRows).empty());
  // The full list also shows that HASH_MAPPINGS is gone and that the dropped tables were created
  // again.
  EXPECT_EQ(Rows(kTables), kStoredTables);
  EXPECT_THAT(Rows("select NAME || '|' || IVALUE from DBINFO order by NAME"),
              ElementsAre("OTHER|1", "VERSION|7"));
}

TEST_F(DownloadStateSchemaTest, ANewerVersionIsRefusedAndLeftAlone) {
  StartUp();
  Exec("update DBINFO set IVALUE = 8");
  // Taken after the version was changed to 8, so the comparison at the end covers just what the
  // refused start did to the file's bytes.
  const std::string before = ReadFile(DatabasePath().Text().StdString());
  try {
    StartUp();
    ADD_FAILURE() << "a newer schema was accepted";
  } catch (const RequirementFailure& failure) {
    EXPECT_THAT(failure.Message().StdString(), HasSubstr("(schemaVersion < SCHEMA_VERSION)"));
  }
  EXPECT_EQ(ReadFile(DatabasePath().Text().StdString()), before);
}

// A restart turns what the last run left DOWNLOADING or QUEUED into NEW without error, and leaves
// every other row as it was. The connections read the version with double-quoted strings off, as
// every connection of the state does.
TEST_F(DownloadStateSchemaTest, ARestartMakesInterruptedDownloadsNewAgain) {
  StartUp();
  // The values follow the column order of the tables: in URL_REQUESTS action, status, last update,
  // retries, error code, error text. Actions 1 and 2 are DOWNLOADING (2) and QUEUED (5); actions 3
  // to 6 hold the four statuses that must survive. The indexed row is QUEUED and the dynamic one
  // DOWNLOADING, so each table has a row to reset.
  Exec(
      "insert into URL_REQUESTS values (1, 2, 100, 3, 2, 'cut'), (2, 5, 100, 0, 0, 'w'),"
      "(3, 4, 100, 1, 2, 'failed'), (4, 3, 100, 0, NULL, NULL), (5, 6, 100, 2, NULL, NULL),"
      "(6, 1, 100, 0, NULL, NULL);"
      "insert into INDEXED_DOWNLOADS values (7, 1, 'u', NULL, NULL, NULL, NULL, 5, 100, 0, 2,"
      " 'q');"
      "insert into DYNAMIC_DOWNLOADS values (8, 'sha1', x'6162', 'u', 3, 4, 2, 100, 0, 2, 'd')");
  std::vector<std::string> expected = Rows(kDownloadRows);
  // The status becomes 0 and the error is cleared, while the 3 retries and the update time 100
  // stay. The positions follow the query: six URL rows at 0 to 5, then the indexed row at 6 and
  // the dynamic row at 7.
  expected[0] = "url 1 0 NULL NULL 3 100";
  expected[1] = "url 2 0 NULL NULL 0 100";
  expected[6] = "indexed 7 0 NULL NULL 0 100";
  expected[7] = "dynamic 8 0 NULL NULL 0 100";
  StartUp();
  EXPECT_EQ(Rows(kDownloadRows), expected);
  EXPECT_THAT(Rows("select IVALUE from DBINFO"), ElementsAre("7"));
  // With the fallback off, the double-quoted name is an unknown column, so preparing the statement
  // already fails.
  EXPECT_THROW(SQLite::Prepare(DownloadState(DatabasePath()).Connection(),
                               "select IVALUE from DBINFO where NAME = \"VERSION\""),
               SQLite::Error);
}

}  // namespace
