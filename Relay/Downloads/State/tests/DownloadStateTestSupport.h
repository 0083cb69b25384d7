#pragma once
#include <string>
#include <vector>

#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/State/InitializeDownloadStateDatabase.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/UncountedTestRoom.h"

// A prepared "DownloadState.db" in a scratch root, the process clock a FakeClock.
struct DownloadStateFixture {
  ScratchDirectory scratch;
  FakeClock clock;
  ScopedClock installed{clock};

  FileLocation DatabasePath() const { return scratch.Location("config/DownloadState.db"); }
  void StartUp() const {
    InitializeDownloadStateDatabase(scratch.Location("downloads"), DatabasePath());
  }
  // Runs SQL on a connection of its own.
  void Exec(const std::string& sql) const {
    SQLite::Exec(SQLite::OpenDatabase(DatabasePath(), kNoTimeLimit, UncountedTestRoom()), sql);
  }
  // Every row of the query, its columns as SQLite's quote() texts joined by "|".
  std::vector<std::string> Rows(const std::string& query) const {
    const SQLite::Database db =
        SQLite::OpenDatabase(DatabasePath(), kNoTimeLimit, UncountedTestRoom());
    SQLite::Statement statement = SQLite::Prepare(db, query);
    SQLite::StepCursor cursor(statement);
    std::vector<std::string> rows;
    for (SQLite::Statement::Step(cursor); !cursor.IsDone(); SQLite::Statement::Step(cursor)) {
      const char* text = SQLite::ColumnText(statement, 0);
      rows.push_back(text == nullptr ? "NULL" : text);
    }
    return rows;
  }
};
