#pragma once

class ClientRegisterSettings;

// The start-up step before the registration list is made: prepares "registrationlist.db"
// (PrepareRegistrationDatabase) at the settings' database location and, when the legacy text list
// exists at the settings' list location, copies its registrations into the database in one
// IMMEDIATE transaction (version columns NULL, a row of the same ComputerID replaced), logging
// "Migrating registration list" and "Registration list migration complete" on critical. A row that
// cannot be stored is logged as "Unable to migrate registration for computer: {id}: {text}" and
// skipped. Afterwards the legacy file is deleted when every line and row went in, and otherwise
// renamed with ".migrated" appended (replacing an older one), so that nothing unmigrated is lost.
// Any other failure (the file cannot be read, the database cannot be written) raises, rolls the
// transaction back and leaves the legacy file in place. Threads: the start-up sequence.
void MigrateRegistrationTextList(const ClientRegisterSettings& settings);
