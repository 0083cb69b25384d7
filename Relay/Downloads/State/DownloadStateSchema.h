#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

struct sqlite3;

// The tables of "DownloadState.db" at schema version 7. The statements are stored by SQLite as
// written, blanks included, so readers of the file see them unchanged.
class DownloadStateSchema {
 public:
  static constexpr std::int64_t SCHEMA_VERSION = 7;

  // Creates what is missing. A stored version other than 7 is upgraded first (Upgrade); no stored
  // version is not. Then the version 7 is stored, DOWNLOAD_STRING is filled with the seven status
  // names and the three download tables are created. SQLite::Error on failure,
  // DownloadStateValueOutOfRange for a stored version beyond 32 bits.
  static void Create(sqlite3* connection);
  // From an older version: drops every download table (and the older ones), ignoring each drop's
  // failure; DBINFO stays. A version of 7 or more is the requirement failure "schemaVersion <
  // SCHEMA_VERSION", and nothing is dropped.
  static void Upgrade(sqlite3* connection, std::int64_t schemaVersion);
};
