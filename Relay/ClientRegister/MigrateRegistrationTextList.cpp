#include "Relay/ClientRegister/MigrateRegistrationTextList.h"

#include <cstddef>
#include <map>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/LegacyRegistration.h"
#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

// The legacy list's rows move from its file, on the same volume, into the database, and the file
// goes once they are in: a one-time copy of the relay's own state at its start, not counted
// against the volume's room (the list's commit is).
WriteRoom::Uncounted registrationsRoom;

void StoreRow(sqlite3_stmt* store, const LegacyRegistration& registration) {
  RegistrationEntry entry;
  entry.computerID = registration.computerID;
  entry.parentID = registration.parentID;
  entry.isRelay = registration.isRelay;
  entry.isProxyDevice = registration.isProxyDevice;
  entry.isWakeOnLANForwarder = registration.isWakeOnLANForwarder;
  entry.ipAddress = registration.address;
  entry.subnet = registration.subnet;
  entry.macAddress = registration.macAddress;
  BindRegistrationColumns(store, entry);
  SQLite::BindInt64(store, 9, registration.registrationTimeSeconds);
}

// Stores every registration; answers how many could not be stored, each logged.
std::size_t StoreRegistrations(const FileLocation& databaseLocation,
                               const std::map<std::uint64_t, LegacyRegistration>& registrations) {
  std::size_t failed = 0;
  SQLite::Database database =
      SQLite::OpenDatabase(databaseLocation, kNoTimeLimit, registrationsRoom);
  SQLite::Statement store = SQLite::Prepare(database, kStoreLegacyRegistrationStatement);
  SQLite::Transaction transaction(database, SQLite::kImmediateTransaction);
  for (const auto& [computerID, registration] : registrations) {
    try {
      StoreRow(store, registration);
      store.Step();
      store.Reset();
    } catch (const SQLite::Error&) {
      // The row is reported and left out; the others still go in, through a fresh statement
      // (resetting this one would raise its failure again).
      ++failed;
      if (IsLogEnabled(kCriticalChannel)) {
        LogMessage(kCriticalChannel)
            << "Unable to migrate registration for computer: " << computerID << ": "
            << DescribeCurrentException().Text();
      }
      store = SQLite::Prepare(database, kStoreLegacyRegistrationStatement);
    }
  }
  transaction.Commit();
  return failed;
}

}  // namespace

void MigrateRegistrationTextList(const ClientRegisterSettings& settings) {
  const FileLocation databaseLocation = settings.RegistrationDatabaseLocation();
  PrepareRegistrationDatabase(databaseLocation);
  const FileLocation listLocation = settings.RegistrationListLocation();
  if (FileAttributes::Read(listLocation) == FileAttributes::kMissing) {
    return;
  }
  LogLine(kCriticalChannel, "Migrating registration list");
  std::size_t invalidLines = 0;
  const std::map<std::uint64_t, LegacyRegistration> registrations =
      ParseRegistrationTextList(listLocation, &invalidLines);
  const std::size_t failedRows = StoreRegistrations(databaseLocation, registrations);
  if (invalidLines == 0 && failedRows == 0) {
    DeleteFileItemChecked(listLocation);
  } else {
    ForceMoveFileChecked(listLocation,
                         FileLocation(ConcatenateText(listLocation.Text(), ".migrated")));
  }
  LogLine(kCriticalChannel, "Registration list migration complete");
}
