#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/Relay/AmpleVolumeRoom.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/UncountedTestRoom.h"

// Records the lines of the given channels that reach the process's LogManager while it lives, the
// foundation's lines (the scheduler's failures, the boundary helper's) included, and stops the
// manager at the end.
class LogCapture {
 public:
  explicit LogCapture(std::initializer_list<UText<UTF8>> channels)
      : writer_(channels), routed_(&FoundationLog::Install, FoundationLogThroughLogManager()) {
    LogManager::Instance().Start();
    LogManager::Instance().AddWriter(writer_);
  }
  ~LogCapture() {
    LogManager::Instance().Stop();
    LogManager::Instance().RemoveWriter(writer_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far as "{channel}: {message}", in order.
  std::vector<std::string> Lines() {
    LogManager::Instance().Flush();
    std::vector<std::string> lines;
    for (const std::string& line : writer_.Lines()) {
      const std::size_t channelEnd = line.find('|');
      const std::size_t threadEnd = line.find('|', channelEnd + 1);
      lines.push_back(line.substr(0, channelEnd) + ": " + line.substr(threadEnd + 1));
    }
    return lines;
  }

 private:
  RecordingLogWriter writer_;
  ScopedOverride<FoundationLog::Functions> routed_;
};

// The rows a query gives, each as its first `columns` columns joined by "|", NULL as "NULL".
inline std::vector<std::string> QueryRows(const FileLocation& database, const std::string& sql,
                                          int columns = 1) {
  SQLite::Database connection = SQLite::OpenDatabase(database, kNoTimeLimit, UncountedTestRoom());
  SQLite::Statement query = SQLite::Prepare(connection, sql);
  std::vector<std::string> rows;
  SQLite::StepCursor cursor(query);
  for (SQLite::Statement::Step(cursor); !cursor.IsDone(); SQLite::Statement::Step(cursor)) {
    std::string row;
    for (int column = 0; column < columns; ++column) {
      if (column != 0) {
        row += "|";
      }
      const char* text = SQLite::ColumnText(query, column);
      row += text != nullptr ? text : "NULL";
    }
    rows.push_back(row);
  }
  return rows;
}

// A computer's registration request; its other fields as the test sets them.
inline RegistrationRequest Registration(std::uint64_t computerID, std::uint64_t parentID = 0) {
  RegistrationRequest request;
  request.computerID = computerID;
  request.parentID = parentID;
  return request;
}

inline IPAddress Address(const char* text) { return IPAddress(UText<UTF8>(text)); }

// A scratch state root, a fake clock installed for the process at kNow, and a prepared database
// in the root for the lists the test makes.
class RegistrationListTest : public ::testing::Test {
 protected:
  // 2023-11-14 22:13:20 UTC.
  static constexpr Time kNow = 1'700'000'000 * kMicrosecondsPerSecond;
  static constexpr std::int64_t kSecond = kMicrosecondsPerSecond;

  RegistrationListTest() { PrepareRegistrationDatabase(database); }

  std::unique_ptr<RelayRegistrationList> MakeList(
      std::int64_t expirationPeriod = kMicrosecondsPerDay,
      RegistrationDatabaseWatcher* watcher = nullptr, VolumeRoom& room = AmpleVolumeRoom()) {
    return std::make_unique<RelayRegistrationList>(database, expirationPeriod, room, watcher);
  }
  // Registers at the given wall time and puts the clock back to where it was.
  void RegisterAt(RelayRegistrationList& list, Time when, const RegistrationRequest& request,
                  const char* address = "10.0.0.1") {
    const Time before = clock.WallMicroseconds();
    clock.SetWall(when);
    list.Register(request, Address(address));
    clock.SetWall(before);
  }
  static void StoreClientRegisterSetting(const char* variable, const char* value) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                         variable, value));
  }
  std::vector<std::string> Rows(const std::string& sql, int columns = 1) {
    return QueryRows(database, sql, columns);
  }

  ScratchDirectory scratch;
  FakeClock clock{kNow};
  ScopedClock installed{clock};
  FileLocation database = scratch.Location("registrationlist.db");
};
