/*
 * Brings the registration list's SQLite file to the current table before the list uses it, and
 * binds the leading columns of a row for the store statements. Preparation turns on one value, the
 * schema text read from the file: empty leads to creation, the first version to conversion, the
 * current one to acceptance, any other text to deletion and a new file. A damaged file is moved
 * aside and then takes the path of an empty one.
 */
#include "Relay/ClientRegister/RegistrationDatabase.h"

#include "Relay/ClientRegister/RegistrationDatabaseWatcher.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Errors.h"
#include "Shared/Portable/Vantreel/SQLite/SchemaText.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/MACAddressText.h"

namespace {

// The schema, and the one conversion of the rows the file already holds, are the relay's own
// state: their writes are not counted against the volume's room (the list's commit is).
WriteRoom::Uncounted registrationsRoom;

// The four steps in one transaction: an interrupted conversion leaves the first version whole.
void MigrateFromVersion1(sqlite3* database, RegistrationDatabaseWatcher* watcher) {
  // The rename frees the table's name for the new table, the copy needs both tables, and the drop
  // must wait for the copy. The drop also leaves a single CREATE statement, which the later schema
  // comparison relies on.
  const UText<UTF8> steps[] = {kMigrateRenameStatement, kMigrateCreateStatement,
                               kMigrateCopyStatement, kMigrateDropStatement};
  SQLite::Transaction transaction(database, SQLite::kImmediateTransaction);
  int number = 0;
  for (const UText<UTF8> step : steps) {
    ++number;
    if (watcher != nullptr) {
      watcher->BeforeMigrationStep(number);
    }
    SQLite::Exec(database, step);
  }
  transaction.Commit();
}

}  // namespace

// Parameters 1 to 8 are the same columns in both store statements. The caller binds the rest: 9 to
// 11 (versions and time) in the full statement, 9 (time) alone in the legacy one.
void BindRegistrationColumns(sqlite3_stmt* statement, const RegistrationEntry& entry) {
  // SQLite integers are signed, so an ID from 2^63 up is stored as a negative number with the same
  // bits: 2^64 - 1 becomes -1.
  SQLite::BindInt64(statement, 1, static_cast<std::int64_t>(entry.computerID));
  SQLite::BindInt64(statement, 2, static_cast<std::int64_t>(entry.parentID));
  SQLite::BindInt(statement, 3, entry.isRelay ? 1 : 0);
  SQLite::BindInt(statement, 4, entry.isProxyDevice ? 1 : 0);
  SQLite::BindInt(statement, 5, entry.isWakeOnLANForwarder ? 1 : 0);
  SQLite::BindText(statement, 6, IPAddress::Format(entry.ipAddress));
  if (entry.subnet.has_value()) {
    SQLite::BindText(statement, 7, IPSubnet::Format(*entry.subnet));
  } else {
    SQLite::BindNull(statement, 7);
  }
  if (entry.macAddress.has_value()) {
    SQLite::BindText(statement, 8, FormatMACAddress(*entry.macAddress));
  } else {
    SQLite::BindNull(statement, 8);
  }
}

void PrepareRegistrationDatabase(const FileLocation& location,
                                 RegistrationDatabaseWatcher* watcher) {
  SQLite::Database database = SQLite::OpenDatabase(location, kNoTimeLimit, registrationsRoom);
  CopiedUString<UTF8> schema;
  try {
    schema = SQLite::GetSchemaText(database);
  } catch (const SQLite::Error& error) {
    // Only damage justifies setting the file aside; other errors leave it in place and go to the
    // caller.
    if (!error.IsDamagedDatabase()) {
      throw;
    }
    // Registrations are rebuilt by the clients' next registrations: the damaged file is kept
    // aside for a look, and the list starts empty.
    SQLite::CloseDatabase(database);
    const FileLocation aside(ConcatenateText(location.Text(), ".corrupt"));
    ForceMoveFileChecked(location, aside);
    if (IsLogEnabled(kCriticalChannel)) {
      LogMessage(kCriticalChannel)
          << "The computer registration database " << location.Text() << " cannot be read ("
          << error.Message() << "); moved it to " << aside.Text()
          << " and starting with an empty registration list";
    }
    // The failed read never assigned the schema, so it is still empty and the new file gets its
    // table in the next branch.
    database = SQLite::OpenDatabase(location, kNoTimeLimit, registrationsRoom);
  }
  if (schema.IsEmpty()) {
    LogLine(kDebugChannel, "Initializing empty computer registration database");
    SQLite::Exec(database, kRegistrationSchemaV2);
    return;
  }
  if (schema == kRegistrationSchemaV1) {
    LogLine(kDebugChannel, "Migrating computer registation database from version 1 -> 2");
    MigrateFromVersion1(database, watcher);
    // Read again, or the text would still be the first version's and the converted file would be
    // deleted below.
    schema = SQLite::GetSchemaText(database);
  }
  if (schema == kRegistrationSchemaV2) {
    return;
  }
  if (IsLogEnabled(kCriticalChannel)) {
    LogMessage(kCriticalChannel) << "Bad computer registration schema:" << schema.Text();
  }
  LogLine(kCriticalChannel, "Deleting and re-initializing computer registration database");
  SQLite::CloseDatabase(database);
  RemoveItemChecked(location);
  database = SQLite::OpenDatabase(location, kNoTimeLimit, registrationsRoom);
  SQLite::Exec(database, kRegistrationSchemaV2);
}
