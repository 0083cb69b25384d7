/*
 * Tests RelayMailboxDatabase against a real SQLite file in a scratch folder. The fixture opens the
 * same file through short-lived connections of its own, to prepare old or foreign contents before
 * the class starts and to look at the stored rows afterwards, so the tests see both what the class
 * returns and what it leaves on disk. The start-up tests also compare the logged lines with the
 * resulting schema. Later ones cover commits, placeholders, the epoch, deletion and refused
 * values, and the last two cover writers competing for the write lock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Relay/Mailbox/RelayMailboxDatabase.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/SchemaText.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/SQLite/StatementRecorder.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The lines of the debug and critical channels that reach the log manager while it lives, as
// "channel: message".
class LogCapture {
 public:
  LogCapture() : routed_(&FoundationLog::Install, FoundationLogThroughLogManager()) {
    LogManager::Instance().Start();
    LogManager::Instance().AddWriter(writer_);
  }
  // Both calls must stay in the destructor body: writer_ still exists there, while the members are
  // destroyed only after it, routed_ first and writer_ last.
  ~LogCapture() {
    LogManager::Instance().Stop();
    LogManager::Instance().RemoveWriter(writer_);
  }
  std::vector<std::string> Lines() {
    // Flushing first lets lines logged just before this call reach the writer before it is read.
    LogManager::Instance().Flush();
    std::vector<std::string> lines;
    for (const std::string& line : writer_.Lines()) {
      // Keeps what stands before the first bar and after the second, so "debug|x|a|b" becomes
      // "debug: a|b". The field between the two is dropped, and later bars belong to the message.
      const std::size_t channelEnd = line.find('|');
      lines.push_back(line.substr(0, channelEnd) + ": " +
                      line.substr(line.find('|', channelEnd + 1) + 1));
    }
    return lines;
  }

 private:
  RecordingLogWriter writer_{kDebugChannel, kCriticalChannel};
  ScopedOverride<FoundationLog::Functions> routed_;
};

const std::string kSchema = RelayMailboxDatabase::kSchemaText.StdString();

// The schema before DBINFO and COMPUTERS.SignatureAlgorithm.
std::string PreviousSchema() {
  // Cuts the newer parts out of the current schema instead of keeping a second full copy. If the
  // wording of either part changes, find returns npos and erase throws std::out_of_range, so the
  // upgrade test fails at once rather than running on the wrong schema.
  std::string schema = kSchema;
  const std::string dbinfo =
      "CREATE TABLE DBINFO(    Name  text,    Value integer,    primary key ( Name ));";
  schema.erase(schema.find(dbinfo), dbinfo.size());
  const std::string column = " SignatureAlgorithm integer default 64 not null,";
  schema.erase(schema.find(column), column.size());
  return schema;
}

// The schema text of a database with the table EXTRA too: tables come in name order.
std::string WithExtraTable() {
  std::string schema = kSchema;
  // EXTRA goes directly before FILES, its place by name, although the test creates it after all
  // the other tables.
  schema.insert(schema.find("CREATE TABLE FILES"), "CREATE TABLE EXTRA(a);");
  return schema;
}

// Microseconds that make up whole seconds, so the value survives storage in seconds unchanged.
constexpr Time kEpoch = 1'600'000'000'000'000;

struct RelayMailboxDatabaseTest : ::testing::Test {
  // Must stay the first member: the initializers of folder and file below call it.
  ScratchDirectory scratch;
  VolumeRoom room;
  FileLocation folder = scratch.Location("www/mailbox");
  FileLocation file = scratch.Location("www/mailbox/Mailboxes.db");

  // Returns the first column only, which is why the queries join several columns with ||. A null
  // comes back as the text "NULL", and a query without rows gives an empty vector.
  std::vector<std::string> Rows(const std::string& sql) {
    SQLite::Database database = SQLite::OpenDatabase(file, kNoTimeLimit, UncountedTestRoom());
    SQLite::Statement query = SQLite::Prepare(database, sql);
    std::vector<std::string> rows;
    SQLite::StepCursor cursor(query);
    // The first step runs before IsDone is asked, so no column is read until a row is there.
    for (SQLite::Statement::Step(cursor); !cursor.IsDone(); SQLite::Statement::Step(cursor)) {
      const char* text = SQLite::ColumnText(query, 0);
      rows.push_back(text == nullptr ? "NULL" : text);
    }
    return rows;
  }
  void Execute(const std::string& sql) {
    // Some tests fill the file before any RelayMailboxDatabase exists, and SQLite creates a
    // missing file but not its folder. If the folder is there already, this does nothing.
    std::filesystem::create_directories(scratch.Path("www/mailbox"));
    SQLite::Database database = SQLite::OpenDatabase(file, kNoTimeLimit, UncountedTestRoom());
    SQLite::Exec(database, sql);
  }
  std::string Schema() {
    SQLite::Database database = SQLite::OpenDatabase(file, kNoTimeLimit, UncountedTestRoom());
    return SQLite::GetSchemaText(database).Text().StdString();
  }
};

MailboxFileRecord File(std::uint64_t fileID, char fill, const char* name) {
  MailboxFileRecord file;
  file.fileID = fileID;
  // The digest is 20 copies of one byte, not a hash of any content; different fills give the files
  // different digests.
  file.sha1 = OpenSSLHashValue(UText<UTF8>(std::string_view(std::string(20, fill))), 64);
  file.attributes.push_back({CopiedUString<UTF8>("Name"), CopiedUString<UTF8>(name)});
  // An attribute with an empty value has to come back as it is, neither dropped nor turned into a
  // null.
  file.attributes.push_back({CopiedUString<UTF8>("Empty"), CopiedUString<UTF8>("")});
  return file;
}

MailboxRecord Mailbox(std::uint64_t computerID, std::vector<MailboxComputerFile> files) {
  MailboxRecord mailbox;
  mailbox.computerID = computerID;
  mailbox.version = {static_cast<std::uint32_t>(computerID), 2};
  // One microsecond short of the next second, so cutting to whole seconds gives 1'500'000'000
  // while rounding would give 1'500'000'001.
  mailbox.timestamp = 1'500'000'000'999'999;
  // The length is given because of the zero byte inside: built from the literal alone, the string
  // would end after "s".
  mailbox.signature = std::string("s\0g", 3);
  mailbox.certificate = 4'294'967'295u;
  mailbox.files = std::move(files);
  return mailbox;
}

// Computers 1 and 2 share file 10; computer 2 also has file 11.
MailboxResponse TwoMailboxes() {
  MailboxResponse response(kEpoch);
  response.files[10] = File(10, '\x0a', "shared");
  response.files[11] = File(11, '\x0b', "own");
  response.mailboxes.push_back(Mailbox(1, {{10, "e1"}}));
  response.mailboxes.push_back(Mailbox(2, {{11, ""}, {10, "e2"}}));
  return response;
}

TEST_F(RelayMailboxDatabaseTest, ANewFileGetsTheSchemaAndVersion4) {
  LogCapture log;
  RelayMailboxDatabase database(folder, room);
  EXPECT_EQ(Schema(), kSchema);
  EXPECT_THAT(Rows("select Name || '=' || Value from DBINFO"), ElementsAre("VERSION=4"));
  EXPECT_THAT(log.Lines(), ElementsAre("debug: Initializing empty mailbox database"));

  // A second start writes the version row again (DeleteAll removes it) and keeps the rest.
  database.CommitMailboxes(TwoMailboxes());
  Execute("delete from DBINFO");
  RelayMailboxDatabase again(folder, room);
  EXPECT_EQ(Schema(), kSchema);
  EXPECT_THAT(Rows("select Name || '=' || Value from DBINFO"), ElementsAre("VERSION=4"));
  EXPECT_THAT(Rows("select ComputerID from COMPUTERS order by 1"), ElementsAre("1", "2"));
  // Lines read earlier stay in the capture, so finding the same single line shows that the second
  // start logged nothing.
  EXPECT_THAT(log.Lines(), ElementsAre("debug: Initializing empty mailbox database"));
}

TEST_F(RelayMailboxDatabaseTest, APreviousSchemaIsUpgradedKeepingItsRows) {
  // Five values without column names fit because PreviousSchema has no SignatureAlgorithm. The
  // upgrade fills that column with its default, so both rows must show 64 while certificates 3 and
  // 4 stay in their own column.
  Execute(PreviousSchema() +
          "insert into COMPUTERS values (7, x'0101000000', 1500000000, NULL, 3);"
          "insert into COMPUTERS values (8, x'00', 1500000001, x'aa', 4);");
  LogCapture log;
  RelayMailboxDatabase database(folder, room);
  EXPECT_THAT(log.Lines(), ElementsAre("critical: Upgrading mailbox database schema"));
  EXPECT_EQ(Schema(), kSchema);
  EXPECT_THAT(Rows("select ComputerID || ',' || SignatureAlgorithm || ',' || Certificate from "
                   "COMPUTERS order by 1"),
              ElementsAre("7,64,3", "8,64,4"));
  EXPECT_THAT(Rows("select Value from DBINFO"), ElementsAre("4"));
  const MailboxResponse seven = database.GetMailbox(7);
  ASSERT_EQ(seven.mailboxes.size(), 1u);
  // The stored blob x'0101000000' reads as the one-part version {1}, so the upgrade left it
  // usable.
  EXPECT_EQ(seven.mailboxes[0].version, ManyVersion({1}));
  EXPECT_EQ(seven.mailboxes[0].signatureAlgorithm, 64);
}

TEST_F(RelayMailboxDatabaseTest, AnotherSchemaIsDeletedWithItsJournalAndRecreated) {
  Execute(kSchema +
          "CREATE TABLE EXTRA(a);insert into DBINFO values ('VERSION', 4);"
          "insert into COMPUTERS values (7, x'00', 0, NULL, 3, 64);");
  // Written after Execute has closed its connection. SQLite finds a rollback journal by the
  // database's name, so one that outlived the deleted file would be taken as belonging to the new
  // one.
  WriteFile(scratch.Path("www/mailbox/Mailboxes.db-journal"), "stale");
  LogCapture log;
  RelayMailboxDatabase database(folder, room);
  // The order shows the steps: the upgrade is tried first, its result is compared with the
  // expected schema, and only a mismatch leads to deletion. Computer 7 is lost with the old file.
  EXPECT_THAT(log.Lines(),
              ElementsAre("critical: Upgrading mailbox database schema",
                          "critical: Bad mailbox database schema: " + WithExtraTable(),
                          "critical: Deleting and re-initializing mailbox database"));
  EXPECT_EQ(Schema(), kSchema);
  EXPECT_THAT(Rows("select ComputerID from COMPUTERS"), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("www/mailbox/Mailboxes.db-journal")));
}

TEST_F(RelayMailboxDatabaseTest, CommittedMailboxesReadBackWithWholeSeconds) {
  RelayMailboxDatabase database(folder, room);
  database.CommitMailboxes(TwoMailboxes());
  // Mailboxes come back in the order asked for, 2 before 1, and computer 5, which has none, is
  // left out without an error.
  const MailboxResponse read = database.GetMailboxes({2, 5, 1});
  EXPECT_EQ(read.version, 1);
  EXPECT_EQ(read.actionSiteEpoch, kEpoch);
  ASSERT_EQ(read.mailboxes.size(), 2u);
  const MailboxRecord& second = read.mailboxes[0];
  EXPECT_EQ(second.computerID, 2u);
  EXPECT_EQ(second.version, ManyVersion({2, 2}));
  EXPECT_EQ(second.timestamp, 1'500'000'000'000'000);
  EXPECT_EQ(second.signature, std::string("s\0g", 3));
  EXPECT_EQ(second.certificate, 4'294'967'295u);
  EXPECT_EQ(second.signatureAlgorithm, 64);
  ASSERT_EQ(second.files.size(), 2u);
  EXPECT_EQ(read.mailboxes[1].computerID, 1u);
  ASSERT_EQ(read.files.size(), 2u);
  const MailboxResponse original = TwoMailboxes();
  for (const auto& [id, file] : original.files) {
    EXPECT_TRUE(read.files.at(id).sha1 == file.sha1);
    EXPECT_EQ(read.files.at(id).attributes, file.attributes);
  }
  // The order of a mailbox's files is not promised, so the entries are compared as "id=data" texts
  // in any order.
  std::vector<std::string> entries;
  for (const MailboxComputerFile& entry : second.files) {
    entries.push_back(std::to_string(entry.fileID) + "=" + entry.encryptedData);
  }
  EXPECT_THAT(entries, ::testing::UnorderedElementsAre("11=", "10=e2"));
  // Empty data is stored as NULL, yet reads back as an empty string, as the entry "11=" above
  // shows.
  EXPECT_THAT(Rows("select quote(EncryptedData) from COMPUTER_FILES where FileID = 11"),
              ElementsAre("NULL"));

  // Both mailboxes carry this certificate, and the answer expected is computer 1.
  EXPECT_EQ(database.FindComputerUsingCertificate(4'294'967'295u), 1u);
  EXPECT_EQ(database.FindComputerUsingFile(original.files.at(11).sha1), 2u);
  EXPECT_FALSE(database.FindComputerUsingCertificate(3).has_value());
  EXPECT_THAT(database.GetComputerIDs(), ::testing::UnorderedElementsAre(1u, 2u));
  // Computer 2 is expected ahead of 9 although 9 is asked for first. Having no mailbox, 9 is still
  // listed, with a zero version.
  const MailboxRequest request = database.BuildMailboxRequest({9, 2}, {{4, {1}}});
  EXPECT_EQ(request.actionSiteEpoch, kEpoch);
  ASSERT_EQ(request.mailboxVersions.size(), 2u);
  EXPECT_EQ(request.mailboxVersions[0].computerID, 2u);
  EXPECT_EQ(request.mailboxVersions[0].version, ManyVersion({2, 2}));
  EXPECT_EQ(request.mailboxVersions[1].computerID, 9u);
  EXPECT_TRUE(request.mailboxVersions[1].version.IsZero());
  ASSERT_EQ(request.clientVersions.size(), 1u);
}

TEST_F(RelayMailboxDatabaseTest, APlaceholderHasAZeroVersionAndAlgorithm0) {
  RelayMailboxDatabase database(folder, room);
  // A missing mailbox and a placeholder both report a zero version, so only HasMailbox tells them
  // apart.
  EXPECT_TRUE(database.MailboxVersion(5).IsZero());
  EXPECT_FALSE(database.HasMailbox(5));
  database.CreateMailbox(5);
  EXPECT_TRUE(database.HasMailbox(5));
  EXPECT_TRUE(database.MailboxVersion(5).IsZero());
  const MailboxResponse placeholder = database.GetMailbox(5);
  // The response carrying this placeholder has version 2, while those with only algorithm 64
  // mailboxes, or none, are expected to have version 1.
  EXPECT_EQ(placeholder.version, 2);
  ASSERT_EQ(placeholder.mailboxes.size(), 1u);
  EXPECT_EQ(placeholder.mailboxes[0].signatureAlgorithm, 0);
  EXPECT_TRUE(placeholder.mailboxes[0].signature.empty());
  // An existing mailbox is kept.
  database.CommitMailboxes(TwoMailboxes());
  database.CreateMailboxes({1, 6});
  EXPECT_EQ(database.MailboxVersion(1), ManyVersion({1, 2}));
  EXPECT_TRUE(database.HasMailbox(6));
}

TEST_F(RelayMailboxDatabaseTest, TheEpochIsKeptUnlessAResponseBringsOne) {
  RelayMailboxDatabase database(folder, room);
  EXPECT_FALSE(database.GetActionSiteEpoch().has_value());
  EXPECT_FALSE(database.GetMailboxes({}).actionSiteEpoch.has_value());
  // The extra 999'999 microseconds are cut off on storing, so kEpoch is read back. The next commit
  // brings no epoch and must leave this one in place.
  database.CommitMailboxes(MailboxResponse(kEpoch + 999'999));
  database.CommitMailboxes(MailboxResponse());
  const MailboxResponse empty = database.GetMailboxes({});
  EXPECT_EQ(empty.version, 1);
  EXPECT_EQ(empty.actionSiteEpoch, kEpoch);
  EXPECT_TRUE(empty.mailboxes.empty() && empty.files.empty());
  database.CommitMailboxes(MailboxResponse(kEpoch + 5 * kMicrosecondsPerSecond));
  EXPECT_EQ(database.GetActionSiteEpoch(), kEpoch + 5 * kMicrosecondsPerSecond);
  // A new epoch replaces the old row instead of adding a second.
  EXPECT_THAT(Rows("select count(*) from ACTIONSITE_EPOCH"), ElementsAre("1"));
  database.DeleteAll();
  EXPECT_FALSE(database.GetActionSiteEpoch().has_value());
  // DeleteAll clears the version row as well; the next construction writes it again.
  EXPECT_THAT(Rows("select count(*) from DBINFO"), ElementsAre("0"));
}

TEST_F(RelayMailboxDatabaseTest, DeletingMailboxesKeepsOnlyFilesStillListed) {
  RelayMailboxDatabase database(folder, room);
  database.CommitMailboxes(TwoMailboxes());
  // File 11 was listed by computer 2 alone and goes with it. File 10 stays because computer 1
  // still lists it, until that mailbox is deleted too.
  database.DeleteMailboxes({2});
  EXPECT_THAT(Rows("select FileID from FILES order by 1"), ElementsAre("10"));
  EXPECT_THAT(Rows("select ComputerID || ':' || FileID from COMPUTER_FILES"), ElementsAre("1:10"));
  const MailboxResponse original = TwoMailboxes();
  EXPECT_TRUE(database.HasFile(original.files.at(10).sha1));
  EXPECT_FALSE(database.HasFile(original.files.at(11).sha1));
  database.DeleteMailboxes({1});
  EXPECT_THAT(Rows("select FileID from FILES"), IsEmpty());
}

TEST_F(RelayMailboxDatabaseTest, HasFileLooksOnlyForSHA1) {
  RelayMailboxDatabase database(folder, room);
  const auto mailboxes = TwoMailboxes();
  database.CommitMailboxes(mailboxes);
  const OpenSSLHashValue& sha1 = mailboxes.files.at(10).sha1;
  // The same 20 bytes under algorithm number 672. HasFile takes the algorithm into account and
  // finds nothing, whereas FindComputerUsingFile matches on the bytes and still finds computer 1.
  const OpenSSLHashValue sameHexAsSHA256(sha1.Bytes(), 672);
  EXPECT_TRUE(database.HasFile(sha1));
  EXPECT_FALSE(database.HasFile(sameHexAsSHA256));
  EXPECT_EQ(database.FindComputerUsingFile(sameHexAsSHA256), 1u);
  // A default-constructed hash has no algorithm, and asking for it throws instead of returning
  // false.
  EXPECT_THROW(database.HasFile(OpenSSLHashValue()), OpenSSLNoAlgorithm);
}

TEST_F(RelayMailboxDatabaseTest, StoredNumbersOutOfRangeAreRefused) {
  RelayMailboxDatabase database(folder, room);
  database.CommitMailboxes(TwoMailboxes());
  // Each value lies just outside its range: 4294967296 is one above the largest unsigned 32-bit
  // number, -1 one below zero, and 2147483648 one above the largest signed 32-bit number.
  for (const char* update : {"update COMPUTERS set Certificate = 4294967296",
                             "update COMPUTERS set Certificate = -1",
                             "update COMPUTERS set SignatureAlgorithm = 2147483648"}) {
    SCOPED_TRACE(update);
    Execute(std::string(update) + " where ComputerID = 1");
    try {
      database.GetMailbox(1);
      ADD_FAILURE() << "read";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "SQLite integer value out of range");
    }
    // Committing again overwrites the bad value of computer 1, so the next case fails on its own
    // number and not on the one before.
    database.CommitMailboxes(TwoMailboxes());
  }
}

// Writers on their own connections wait for each other; none fails with "database is locked".
TEST_F(RelayMailboxDatabaseTest, ConcurrentWritersNeverFailAndKeepMailboxesWhole) {
  RelayMailboxDatabase database(folder, room);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  constexpr std::uint64_t kRounds = 15;
  constexpr std::uint64_t kShared = 1'000'000;
  for (std::uint64_t thread = 0; thread < 8; ++thread) {
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, thread] {
      try {
        for (std::uint64_t round = 0; round < kRounds; ++round) {
          // Each thread has its own hundred IDs, thread 7 using 700 to 714. The ranges stay apart
          // only while kRounds is at most 100.
          const std::uint64_t id = 100 * thread + round;
          MailboxResponse response(kEpoch);
          response.files[id] = File(id, static_cast<char>(id), "x");
          // Every mailbox lists this file, so the writers meet on one row, and a deletion in one
          // thread must not remove it while other mailboxes list it.
          response.files[kShared] = File(kShared, '\x01', "shared");
          response.mailboxes.push_back(Mailbox(id, {{id, "e"}, {kShared, ""}}));
          database.CommitMailboxes(response);
          const MailboxResponse read = database.GetMailbox(id);
          // No other thread deletes this ID, so the mailbox must be there with both of its files.
          if (read.mailboxes.size() != 1 || read.mailboxes[0].files.size() != 2 ||
              read.files.size() != 2) {
            ++failures;
          }
          // Odd rounds delete the mailbox of the round before: round 1 removes round 0's.
          if (round % 2 == 1) {
            database.DeleteMailboxes({id - 1});
          }
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // With 15 rounds, each thread deletes 15 / 2 = 7 mailboxes and keeps 8, so 64 are left.
  EXPECT_EQ(database.GetComputerIDs().size(), 8 * (kRounds - kRounds / 2));
}

// The transactions SQLite began while it lives, on any connection.
class BeginRecorder {
 public:
  std::vector<std::string> Take() {
    std::vector<std::string> begins;
    for (std::string& sql : statements_.Take()) {
      // The comparison is case sensitive: a transaction started as "BEGIN" would be left out, and
      // the test below would fail for want of an entry.
      if (std::string_view(sql).starts_with("begin")) {
        begins.push_back(std::move(sql));
      }
    }
    return begins;
  }

 private:
  StatementRecorder statements_;
};

// Every writer takes the write lock when it begins, so that it waits for another writer in the
// busy handler; a deferred one that has read fails at once behind it.
TEST_F(RelayMailboxDatabaseTest, EveryWriterBeginsAnImmediateTransaction) {
  RelayMailboxDatabase database(folder, room);
  MailboxResponse response(kEpoch);
  response.files[7] = File(7, '\x07', "x");
  response.mailboxes.push_back(Mailbox(5, {{7, "e"}}));
  const struct {
    const char* writer;
    std::function<void()> run;
  } kCases[] = {
      {"CreateMailboxes", [&] { database.CreateMailboxes({5, 6}); }},
      {"CommitMailboxes", [&] { database.CommitMailboxes(response); }},
      {"DeleteMailboxes", [&] { database.DeleteMailboxes({6}); }},
      {"DeleteAll", [&] { database.DeleteAll(); }},
  };
  // Created after the database, so that transactions of the start-up are not recorded.
  BeginRecorder recorder;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.writer);
    c.run();
    // Exactly one entry is expected, so a writer that splits its work over two transactions fails
    // here too.
    EXPECT_THAT(recorder.Take(), ElementsAre("begin immediate transaction"));
  }
}

}  // namespace
