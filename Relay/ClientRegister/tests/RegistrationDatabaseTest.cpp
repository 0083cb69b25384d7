#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ClientRegister/RegistrationDatabaseWatcher.h"
#include "Relay/Volume/Errors.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/SQLite/SchemaText.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/Relay/AmpleVolumeRoom.h"
#include "tests/fakes/Relay/RegistrationTestSupport.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::string SchemaOf(const FileLocation& location) {
  SQLite::Database database = SQLite::OpenDatabase(location, kNoTimeLimit, UncountedTestRoom());
  return SQLite::GetSchemaText(database).Text().StdString();
}

void Execute(const FileLocation& location, const std::string& sql) {
  SQLite::Database database = SQLite::OpenDatabase(location, kNoTimeLimit, UncountedTestRoom());
  SQLite::Exec(database, sql);
}

constexpr char kTwoVersion1Rows[] =
    "insert into COMPUTER_REGISTRATIONS values (7, 42, 1, 1, 0, 1, '10.1.2.3', '10.1.0.0/16', "
    "'00-11-22-33-44-55', 1600000000);"
    "insert into COMPUTER_REGISTRATIONS values (8, 0, 0, 0, 1, 0, '10.1.2.4', NULL, NULL, "
    "1600000001);";

class RegistrationDatabaseTest : public RegistrationListTest {
 protected:
  // Calls `beforeCommit`, when set, inside each commit of a list made with it; set it while no
  // commit runs.
  struct CommitWatcher : RegistrationDatabaseWatcher {
    std::function<void()> beforeCommit;
    void BeforeCommit() override {
      if (beforeCommit) {
        beforeCommit();
      }
    }
  };

  // A new file in the root, not yet prepared.
  FileLocation fresh = scratch.Location("fresh.db");
  CommitWatcher commits;
};

TEST_F(RegistrationDatabaseTest, ANewFileHoldsExactlyTheCurrentTable) {
  LogCapture log{kDebugChannel, kCriticalChannel};
  PrepareRegistrationDatabase(fresh);
  EXPECT_EQ(SchemaOf(fresh), kRegistrationSchemaV2.StdString());
  // A second start finds it as it is.
  PrepareRegistrationDatabase(fresh);
  EXPECT_THAT(log.Lines(), ElementsAre("debug: Initializing empty computer registration database"));
}

TEST_F(RegistrationDatabaseTest, AFirstVersionFileIsConvertedKeepingItsRows) {
  Execute(fresh, kRegistrationSchemaV1.StdString() + kTwoVersion1Rows);
  LogCapture log{kDebugChannel, kCriticalChannel};
  PrepareRegistrationDatabase(fresh);
  EXPECT_THAT(log.Lines(), ElementsAre("debug: Migrating computer registation database from "
                                       "version 1 -> 2"));
  EXPECT_EQ(SchemaOf(fresh), kRegistrationSchemaV2.StdString());
  EXPECT_THAT(QueryRows(fresh, "select * from COMPUTER_REGISTRATIONS order by ComputerID", 11),
              ElementsAre("7|42|1|0|1|10.1.2.3|10.1.0.0/16|00-11-22-33-44-55|NULL|NULL|1600000000",
                          "8|0|0|1|0|10.1.2.4|NULL|NULL|NULL|NULL|1600000001"));

  RelayRegistrationList list(fresh, kMicrosecondsPerDay, AmpleVolumeRoom());
  RegistrationEntry entry;
  ASSERT_TRUE(list.GetRegistration(7, entry));
  EXPECT_EQ(entry.relayVersion.ToString().Text(), "0.0.0.0");
  EXPECT_TRUE(entry.isRelay);
  EXPECT_TRUE(entry.isWakeOnLANForwarder);
  ASSERT_TRUE(entry.subnet.has_value());
  EXPECT_EQ(IPSubnet::Format(*entry.subnet).Text(), "10.1.0.0/16");
}

// The conversion is one transaction: interrupted at its third step, the file keeps the first
// version with its rows, and the next start converts it.
TEST_F(RegistrationDatabaseTest, AnInterruptedConversionLeavesTheFirstVersionWhole) {
  Execute(fresh, kRegistrationSchemaV1.StdString() + kTwoVersion1Rows);
  {
    struct FailingThirdStep : RegistrationDatabaseWatcher {
      void BeforeMigrationStep(int step) override {
        if (step == 3) {
          throw SQLite::Error(1, "conversion step made to fail");
        }
      }
    } failing;
    EXPECT_THROW(PrepareRegistrationDatabase(fresh, &failing), SQLite::Error);
  }
  EXPECT_EQ(SchemaOf(fresh), kRegistrationSchemaV1.StdString());
  EXPECT_THAT(QueryRows(fresh, "select ComputerID from COMPUTER_REGISTRATIONS order by 1"),
              ElementsAre("7", "8"));
  PrepareRegistrationDatabase(fresh);
  EXPECT_EQ(SchemaOf(fresh), kRegistrationSchemaV2.StdString());
  EXPECT_THAT(QueryRows(fresh, "select ComputerID from COMPUTER_REGISTRATIONS order by 1"),
              ElementsAre("7", "8"));
}

TEST_F(RegistrationDatabaseTest, AnyOtherSchemaIsReplacedByAnEmptyCurrentTable) {
  const std::string index = "CREATE INDEX ByParent on COMPUTER_REGISTRATIONS(ParentID)";
  Execute(fresh, kRegistrationSchemaV2.StdString() + index + ";" +
                     "insert into COMPUTER_REGISTRATIONS values (1, 0, 0, 0, 0, '10.0.0.1', "
                     "NULL, NULL, NULL, NULL, 1);");
  LogCapture log{kCriticalChannel};
  PrepareRegistrationDatabase(fresh);
  EXPECT_THAT(log.Lines(),
              ElementsAre("critical: Bad computer registration schema:" +
                              kRegistrationSchemaV2.StdString() + index + ";",
                          "critical: Deleting and re-initializing computer registration database"));
  EXPECT_EQ(SchemaOf(fresh), kRegistrationSchemaV2.StdString());
  EXPECT_THAT(QueryRows(fresh, "select count(*) from COMPUTER_REGISTRATIONS"), ElementsAre("0"));
}

// A row whose text does not parse costs that registration only.
TEST_F(RegistrationDatabaseTest, AnUnreadableRowIsSkippedWithItsLine) {
  Execute(database,
          "insert into COMPUTER_REGISTRATIONS values (1, 0, 0, 0, 0, '10.0.0.1', NULL, NULL, "
          "NULL, NULL, 1700000000);"
          "insert into COMPUTER_REGISTRATIONS values (2, 0, 0, 0, 0, '10.0.0.300', NULL, NULL, "
          "NULL, NULL, 1700000000);"
          "insert into COMPUTER_REGISTRATIONS values (3, 0, 0, 0, 1, '10.0.0.3', '10.0.0.0/8', "
          "'00-11-22-33-44-55', X'392e35', '9.6', 1700000000);"
          "insert into COMPUTER_REGISTRATIONS values (4, 0, 0, 0, 0, '10.0.0.4', '10.0.0.4/8', "
          "NULL, NULL, NULL, 1700000000);");
  LogCapture log{kCriticalChannel};
  const auto list = MakeList();
  EXPECT_THAT(
      log.Lines(),
      ElementsAre("critical: Unable to load registration for computer: 2: class NotAnIPAddress",
                  "critical: Unable to load registration for computer: 4: "
                  "class NonCanonicalSubnetAddress"));
  EXPECT_THAT(list->CurrentRegistrations(), ElementsAre(1u, 3u));
  RegistrationEntry entry;
  ASSERT_TRUE(list->GetRegistration(3, entry));
  EXPECT_EQ(entry.relayVersion.ToString().Text(), "9.6");
  EXPECT_EQ(IPSubnet::Format(*entry.subnet).Text(), "10.0.0.0/8");
}

// One row per computer and write period; every column bound for every row, so nothing of the row
// before carries over; versions as dotted blobs, 0.0.0.0 as NULL; times in whole seconds.
TEST_F(RegistrationDatabaseTest, ACommitWritesOneRowPerComputerWithEveryColumnBound) {
  auto list = MakeList();
  RegistrationRequest first = Registration(100, 42);
  first.adapters = {WakeOnLANAdapterInfo::Parse("00-11-22-33-44-55_10.1.0.0/16_10.1.2.3_1")};
  first.clientVersion = Version("9.5");
  first.relayVersion = Version("9.6.1.0");
  list->Register(first, Address("10.1.2.3"));
  RegistrationRequest second = Registration(101);
  second.clientVersion = Version("9.5");
  list->Register(second, Address("10.1.2.9"));
  clock.SetWall(kNow + 700'000);  // 1,700,000,000.7 s
  list->Register(second, Address("10.1.2.4"));
  list->CommitUpdatedRegistrations();
  EXPECT_THAT(
      Rows("select ComputerID, ParentID, IsRelay, IsProxyDevice, IsWakeOnLANForwarder, IPAddress, "
           "Subnet, MACAddress, ClientVersion, typeof(ClientVersion), RelayVersion, "
           "RegistrationTime from COMPUTER_REGISTRATIONS order by ComputerID",
           12),
      ElementsAre("100|42|0|0|1|10.1.2.3|10.1.0.0/16|00-11-22-33-44-55|9.5|blob|9.6.1.0|1700000000",
                  "101|0|0|0|0|10.1.2.4|NULL|NULL|9.5|blob|NULL|1700000000"));

  // The file is what the next start loads, with times without fraction; the list keeps of it what
  // its lookups read.
  list.reset();
  list = MakeList();
  RegistrationEntry entry;
  ASSERT_TRUE(list->GetRegistration(101, entry));
  EXPECT_EQ(entry.registrationTime, 1'700'000'000'000'000);
  EXPECT_EQ(entry.ipAddress, Address("10.1.2.4"));
  IPAddress address;
  Version relayVersion;
  ASSERT_TRUE(list->GetAddressAndRelayVersion(100, address, relayVersion));
  EXPECT_EQ(relayVersion.ToString().Text(), "9.6.1.0");
}

TEST_F(RegistrationDatabaseTest, ACommitWithNothingPendingOpensNoConnection) {
  const auto list = MakeList();
  std::filesystem::remove(database.Text().StdString());
  list->CommitUpdatedRegistrations();
  EXPECT_FALSE(std::filesystem::exists(database.Text().StdString()));
}

// A commit that fails keeps its registrations pending, unless the computer registered again
// meanwhile, and the task reports the failure and stays scheduled.
TEST_F(RegistrationDatabaseTest, AFailedCommitKeepsItsRegistrationsForTheNext) {
  LogCapture log{kCriticalChannel};
  const auto list = MakeList(kMicrosecondsPerDay, &commits);
  // The log's own thread waits on the process's clock: the scheduler gets a clock of its own.
  FakeClock schedulerClock;
  TaskScheduler scheduler(schedulerClock);
  list->StartPeriodicTasks(scheduler);
  list->Register(Registration(100), Address("10.0.0.100"));
  list->Register(Registration(101), Address("10.0.0.101"));
  WriteFile(database.Text().StdString(), std::string(4096, '\x5a'));
  scheduler.Start();
  schedulerClock.RunNext();
  schedulerClock.WaitUntilWaiting();
  EXPECT_THAT(log.Lines(), Contains(AllOf(StartsWith("critical: Error running task "
                                                     "CommitUpdatedRegistrations: "),
                                          HasSubstr("file is not a database"))));
  list->Register(Registration(101), Address("10.0.0.201"));
  std::filesystem::remove(database.Text().StdString());
  PrepareRegistrationDatabase(database);
  schedulerClock.RunNext();
  schedulerClock.WaitUntilWaiting();
  scheduler.Stop();
  EXPECT_THAT(Rows("select ComputerID, IPAddress from COMPUTER_REGISTRATIONS order by 1", 2),
              ElementsAre("100|10.0.0.100", "101|10.0.0.201"));

  // A registration that comes while a commit fails is the one that stays pending.
  list->Register(Registration(102), Address("10.0.0.102"));
  {
    commits.beforeCommit = [&list] {
      list->Register(Registration(102), Address("10.0.0.202"));
      throw SQLite::Error(1, "disk gone");
    };
    EXPECT_THROW(list->CommitUpdatedRegistrations(), SQLite::Error);
    commits.beforeCommit = nullptr;
  }
  list->CommitUpdatedRegistrations();
  EXPECT_THAT(Rows("select IPAddress from COMPUTER_REGISTRATIONS where ComputerID = 102"),
              ElementsAre("10.0.0.202"));
}

// A computer new to the list takes room for its row before it is kept: one the volume has no room
// for, beside the rows waiting for the commit, is refused and leaves nothing, in memory or in the
// file, while a computer the list holds registers again at the margin.
TEST_F(RegistrationDatabaseTest, ARegistrationRefusedAtTheMarginLeavesNoRow) {
  LogCapture log{kCriticalChannel};
  constexpr std::uint64_t kTotal = 1ull << 30;
  std::uint64_t free = kTotal / 2;
  VolumeRoom room{[&free](const FileLocation&) { return VolumeSpace{kTotal, free}; }};
  const auto list = MakeList(kMicrosecondsPerDay, nullptr, room);
  list->Register(Registration(100), Address("10.0.0.100"));
  list->CommitUpdatedRegistrations();

  // Room for two rows waiting, not three.
  free = FreeSpaceMargin(kTotal) + 5 * RelayRegistrationList::kRowRoomBytes / 2;
  list->Register(Registration(101), Address("10.0.0.101"));
  list->Register(Registration(102), Address("10.0.0.102"));
  try {
    list->Register(Registration(103), Address("10.0.0.103"));
    ADD_FAILURE() << "the registration was kept";
  } catch (const VolumeMarginReached& refused) {
    EXPECT_EQ(refused.Message().StdString(),
              "the volume of " + database.Text().StdString() +
                  " would keep less than its free-space margin");
  }
  EXPECT_FALSE(list->Contains(103));
  EXPECT_FALSE(list->IsCurrentAddress(Address("10.0.0.103")));
  free = FreeSpaceMargin(kTotal);
  list->Register(Registration(100), Address("10.0.0.200"));
  EXPECT_THROW(list->Register(Registration(104), Address("10.0.0.104")), VolumeMarginReached);
  free = FreeSpaceMargin(kTotal) + 5 * RelayRegistrationList::kRowRoomBytes / 2;
  list->CommitUpdatedRegistrations();
  EXPECT_THAT(Rows("select ComputerID, IPAddress from COMPUTER_REGISTRATIONS order by 1", 2),
              ElementsAre("100|10.0.0.200", "101|10.0.0.101", "102|10.0.0.102"));
  EXPECT_THAT(list->CurrentRegistrations(), ElementsAre(100, 101, 102));

  // The refusals are said once, and again after a new computer was kept.
  list->Register(Registration(105), Address("10.0.0.105"));
  free = FreeSpaceMargin(kTotal);
  EXPECT_THROW(list->Register(Registration(106), Address("10.0.0.106")), VolumeMarginReached);
  const std::string refusing =
      "critical: Refusing the registrations of new computers: the volume of " +
      database.Text().StdString() + " would keep less than its free-space margin";
  EXPECT_THAT(log.Lines(), ElementsAre(refusing, refusing));
}

// The commit takes what it writes from the room: one that would pass the margin is rolled back,
// the file as it was, and its registrations wait in memory for the next commit.
TEST_F(RegistrationDatabaseTest, ACommitPastTheMarginLeavesTheFileAsItWas) {
  constexpr std::uint64_t kTotal = 1ull << 30;
  std::uint64_t free = kTotal / 2;
  VolumeRoom room{[&free](const FileLocation&) { return VolumeSpace{kTotal, free}; }};
  const auto list = MakeList(kMicrosecondsPerDay, nullptr, room);
  for (std::uint64_t id = 1; id <= 100; ++id) {
    list->Register(Registration(id), Address("10.0.0.1"));
  }
  list->CommitUpdatedRegistrations();
  const std::string file = database.Text().StdString();
  const std::uintmax_t bytes = std::filesystem::file_size(file);

  for (std::uint64_t id = 101; id <= 200; ++id) {
    list->Register(Registration(id), Address("10.0.0.2"));
  }
  free = FreeSpaceMargin(kTotal) + 1000;
  EXPECT_THROW(list->CommitUpdatedRegistrations(), VolumeMarginReached);
  EXPECT_EQ(std::filesystem::file_size(file), bytes);
  EXPECT_FALSE(std::filesystem::exists(file + "-journal"));
  EXPECT_THAT(Rows("select count(*) from COMPUTER_REGISTRATIONS"), ElementsAre("100"));
  EXPECT_TRUE(list->Contains(200));

  free = kTotal / 2;
  list->CommitUpdatedRegistrations();
  EXPECT_THAT(Rows("select count(*) from COMPUTER_REGISTRATIONS"), ElementsAre("200"));
}

TEST_F(RegistrationDatabaseTest, TheLastCommitAtDestructionLogsItsFailureAndRaisesNothing) {
  LogCapture log{kCriticalChannel};
  {
    const auto list = MakeList();
    list->Register(Registration(100), Address("10.0.0.100"));
    WriteFile(database.Text().StdString(), std::string(4096, '\x5a'));
  }
  EXPECT_THAT(log.Lines(),
              ElementsAre(AllOf(StartsWith("critical: Failed to commit pending registrations: "),
                                HasSubstr("file is not a database"))));

  // A working file takes the last registrations.
  std::filesystem::remove(database.Text().StdString());
  PrepareRegistrationDatabase(database);
  {
    const auto list = MakeList();
    list->Register(Registration(100), Address("10.0.0.100"));
  }
  EXPECT_THAT(Rows("select ComputerID from COMPUTER_REGISTRATIONS"), ElementsAre("100"));
}

TEST_F(RegistrationDatabaseTest, RemoveDeletesRowEntryAndPendingRegistration) {
  const auto list = MakeList();
  list->Register(Registration(100), Address("10.0.0.100"));
  list->Register(Registration(101), Address("10.0.0.101"));
  list->CommitUpdatedRegistrations();
  list->Register(Registration(100), Address("10.0.0.200"));
  list->Remove(100);
  EXPECT_FALSE(list->Contains(100));
  EXPECT_THAT(Rows("select ComputerID from COMPUTER_REGISTRATIONS"), ElementsAre("101"));
  list->CommitUpdatedRegistrations();
  EXPECT_THAT(Rows("select ComputerID from COMPUTER_REGISTRATIONS"), ElementsAre("101"));

  // A delete that fails leaves the list as it was.
  WriteFile(database.Text().StdString(), std::string(4096, '\x5a'));
  EXPECT_THROW(list->Remove(101), SQLite::Error);
  EXPECT_TRUE(list->Contains(101));
}

// Rows in a v2 file registered at the given times (whole seconds).
void StoreRowsAt(const FileLocation& database, const std::vector<std::pair<int, Time>>& rows) {
  std::string sql;
  for (const auto& [computerID, time] : rows) {
    sql += "insert into COMPUTER_REGISTRATIONS values (" + std::to_string(computerID) +
           ", 0, 0, 0, 0, '10.0.0.1', NULL, NULL, NULL, NULL, " +
           std::to_string(time / kMicrosecondsPerSecond) + ");";
  }
  Execute(database, sql);
}

TEST_F(RegistrationDatabaseTest, WithoutAPermanentExpirationNothingIsDeletedByAge) {
  StoreRowsAt(database, {{1, kNow - 400 * kMicrosecondsPerDay}});
  StoreClientRegisterSetting("ExpiredRegistrationCleanupPeriod", "1");
  const auto list = MakeList();
  TaskScheduler scheduler(clock);
  list->StartPeriodicTasks(scheduler);
  scheduler.Start();
  while (clock.MonotonicMicroseconds() < FakeClock::kDefaultMonotonicMicroseconds + 120 * kSecond) {
    clock.RunNext();
  }
  clock.WaitUntilWaiting();
  scheduler.Stop();
  EXPECT_TRUE(list->Contains(1));
  EXPECT_THAT(Rows("select ComputerID from COMPUTER_REGISTRATIONS"), ElementsAre("1"));
}

// Registrations older than the permanent expiration go at start and then at every run of the
// expiry task, from memory and file; pending registrations stay.
TEST_F(RegistrationDatabaseTest, PermanentExpirationRemovesOldRegistrationsAtStartAndEveryRun) {
  StoreClientRegisterSetting("PermanentExpirationPeriodDays", "2");
  StoreClientRegisterSetting("ExpiredRegistrationCleanupPeriod", "1");
  StoreRowsAt(database, {{1, kNow - 2 * kMicrosecondsPerDay - kSecond},
                         {2, kNow - 2 * kMicrosecondsPerDay + 30 * kSecond},
                         {3, kNow}});
  const auto list = MakeList();
  EXPECT_EQ(list->PermanentExpirationPeriodDays(), 2u);
  EXPECT_FALSE(list->Contains(1));
  EXPECT_THAT(Rows("select ComputerID from COMPUTER_REGISTRATIONS order by 1"),
              ElementsAre("2", "3"));

  TaskScheduler scheduler(clock);
  list->StartPeriodicTasks(scheduler);
  scheduler.Start();
  const std::int64_t start = clock.MonotonicMicroseconds();
  // The commit runs every 10 s; at 50 s the registration of 2 is past its two days, but the
  // expiry task first runs at 60 s.
  while (clock.MonotonicMicroseconds() < start + 50 * kSecond) {
    clock.RunNext();
  }
  EXPECT_EQ(clock.WaitUntilWaiting(), start + 60 * kSecond);
  EXPECT_TRUE(list->Contains(2));
  clock.RunNext();
  clock.WaitUntilWaiting();
  scheduler.Stop();
  EXPECT_FALSE(list->Contains(2));
  EXPECT_TRUE(list->Contains(3));
  EXPECT_THAT(Rows("select ComputerID from COMPUTER_REGISTRATIONS order by 1"), ElementsAre("3"));
}

// The write period's registrations go in one transaction: a reader sees none or all of them, and
// the commit takes little time.
TEST_F(RegistrationDatabaseTest, TwentyThousandRegistrationsCommitAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2'500;
  const auto list = MakeList();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&list, t] {
        for (int i = 0; i < kEach; ++i) {
          list->Register(Registration(static_cast<std::uint64_t>(t * kEach + i + 1)),
                         Address("10.0.0.1"));
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  std::atomic<bool> committed{false};
  std::set<std::string> counts;
  std::atomic<int> polls{0};
  std::thread reader([&] {
    SQLite::Database connection = SQLite::OpenDatabase(database, kNoTimeLimit, UncountedTestRoom());
    while (!committed.load()) {
      SQLite::Statement count =
          SQLite::Prepare(connection, "select count(*) from COMPUTER_REGISTRATIONS");
      count.Step();
      counts.insert(SQLite::ColumnText(count, 0));
      ++polls;
    }
  });
  Clock& real = Clock::System();
  const std::int64_t started = real.MonotonicMicroseconds();
  list->CommitUpdatedRegistrations();
  const std::int64_t took = real.MonotonicMicroseconds() - started;
  committed.store(true);
  reader.join();
  RecordProperty("CommitMilliseconds", std::to_string(took / 1000));
  EXPECT_LT(took, 10 * kSecond);
  EXPECT_THAT(counts, Not(IsEmpty()));
  for (const std::string& count : counts) {
    EXPECT_TRUE(count == "0" || count == "20000") << count;
  }
  EXPECT_THAT(Rows("select count(*) from COMPUTER_REGISTRATIONS"), ElementsAre("20000"));
}

// Registrations go on while a commit works in the database, and reach the next commit.
TEST_F(RegistrationDatabaseTest, RegistrationsDuringACommitGoIntoTheNext) {
  Event inside;
  Event release;
  commits.beforeCommit = [&] {
    inside.Set();
    release.Wait(kNoTimeLimit);
  };
  const auto list = MakeList(kMicrosecondsPerDay, &commits);
  list->Register(Registration(1), Address("10.0.0.1"));
  std::thread commit([&] { list->CommitUpdatedRegistrations(); });
  inside.Wait(kNoTimeLimit);
  std::atomic<int> registered{0};
  std::thread registrar([&] {
    for (std::uint64_t id = 1'000; id < 2'000; ++id) {
      list->Register(Registration(id), Address("10.0.0.2"));
      ++registered;
    }
  });
  registrar.join();
  EXPECT_EQ(registered.load(), 1'000);
  release.Set();
  commit.join();
  EXPECT_THAT(Rows("select count(*) from COMPUTER_REGISTRATIONS"), ElementsAre("1"));
  commits.beforeCommit = nullptr;
  list->CommitUpdatedRegistrations();
  EXPECT_THAT(Rows("select count(*) from COMPUTER_REGISTRATIONS"), ElementsAre("1001"));
}

}  // namespace
