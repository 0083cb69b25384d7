#pragma once
#include <dirent.h>

#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"

// The value of a one-row, one-column query as a 64-bit integer.
inline std::int64_t QueryInt64(sqlite3* connection, const char* sql) {
  SQLite::Statement query = SQLite::Prepare(connection, sql);
  query.Step();
  return SQLite::ColumnInt64(query, 0);
}

// The message of the SQLite::Error that `body` raises, or "no error".
template <class Body>
std::string SQLiteErrorOf(Body body) {
  try {
    body();
  } catch (const SQLite::Error& error) {
    return error.Message().StdString();
  }
  return "no error";
}

// The number of descriptors this process has open.
inline int OpenDescriptorCount() {
  int count = 0;
  DIR* directory = opendir("/proc/self/fd");
  while (dirent* entry = readdir(directory)) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  closedir(directory);
  return count;
}
