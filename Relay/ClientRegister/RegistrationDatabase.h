#pragma once
#include "Relay/ClientRegister/RegistrationEntry.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class FileLocation;
class RegistrationDatabaseWatcher;
struct sqlite3_stmt;

// "registrationlist.db": one table COMPUTER_REGISTRATIONS, one row per registered computer, without
// a version table; the version is told by the exact text of the table's CREATE statement as SQLite
// keeps it (SQLite::GetSchemaText, which ends each statement with ";"). Every statement binds its
// values. Each operation on the file opens a connection of its own (busy time-out without limit)
// and closes it on every path; writers begin IMMEDIATE transactions.

// The current table: addresses, subnets and MAC addresses as text, versions as dotted text (NULL
// for 0.0.0.0), times in whole seconds since 1970.
inline constexpr UText<UTF8> kRegistrationSchemaV2 =
    "CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER NOT NULL,"
    "     ParentID             INTEGER NOT NULL,"
    "     IsRelay              INTEGER NOT NULL,"
    "     IsProxyDevice        INTEGER NOT NULL,"
    "     IsWakeOnLANForwarder INTEGER NOT NULL,"
    "     IPAddress            TEXT    NOT NULL,     Subnet               TEXT,"
    "     MACAddress           TEXT,     ClientVersion        TEXT,"
    "     RelayVersion         TEXT,     RegistrationTime     INTEGER NOT NULL,"
    "     PRIMARY KEY ( ComputerID ));";

// The table of the first version: with IsViaRelay, without the version columns.
inline constexpr UText<UTF8> kRegistrationSchemaV1 =
    "CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER     NOT NULL,"
    "     ParentID             INTEGER     NOT NULL,"
    "     IsRelay              INTEGER     NOT NULL,"
    "     IsViaRelay           INTEGER     NOT NULL,"
    "     IsProxyDevice        INTEGER     NOT NULL,"
    "     IsWakeOnLANForwarder INTEGER     NOT NULL,"
    "     IPAddress            VARCHAR(39) NOT NULL,"
    "     Subnet               VARCHAR(43),     MACAddress           VARCHAR(17),"
    "     RegistrationTime     INTEGER     NOT NULL,     PRIMARY KEY ( ComputerID ));";

// Every row, in the column order of the current table.
inline constexpr UText<UTF8> kLoadRegistrationsStatement =
    "select ComputerID, ParentID, IsRelay, IsProxyDevice, IsWakeOnLANForwarder,"
    " IPAddress, Subnet, MACAddress, ClientVersion, RelayVersion,"
    " RegistrationTime\nfrom COMPUTER_REGISTRATIONS";

// One row with all eleven values, replacing the row of the same ComputerID.
inline constexpr UText<UTF8> kStoreRegistrationStatement =
    "insert or replace into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay,"
    " IsProxyDevice, IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress,"
    " ClientVersion, RelayVersion, RegistrationTime ) values (          ?,        ?,"
    "       ?,             ?,                    ?,         ?,      ?,          ?,"
    "             ?,            ?,                ? )";

// The row of one ComputerID.
inline constexpr UText<UTF8> kRemoveRegistrationStatement =
    "delete from COMPUTER_REGISTRATIONS where ComputerID = ?\n";

// The rows registered before a time in whole seconds.
inline constexpr UText<UTF8> kRemoveExpiredRegistrationsStatement =
    "delete from COMPUTER_REGISTRATIONS where RegistrationTime < ?";

// The four steps from the first version to the current one, in order.
inline constexpr UText<UTF8> kMigrateRenameStatement =
    "alter table COMPUTER_REGISTRATIONS rename to COMPUTER_REGISTRATIONS_OLD";
inline constexpr UText<UTF8> kMigrateCreateStatement = kRegistrationSchemaV2;
inline constexpr UText<UTF8> kMigrateCopyStatement =
    "insert into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay, IsProxyDevice,"
    " IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress,"
    " RegistrationTime )select ComputerID, ParentID, IsRelay, IsProxyDevice,"
    " IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress,"
    " RegistrationTime from COMPUTER_REGISTRATIONS_OLD";
inline constexpr UText<UTF8> kMigrateDropStatement = "drop table COMPUTER_REGISTRATIONS_OLD";

// One row of a legacy text list: the nine values it has, the version columns left NULL.
inline constexpr UText<UTF8> kStoreLegacyRegistrationStatement =
    "insert or replace into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay,"
    " IsProxyDevice, IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress,"
    " RegistrationTime ) values (          ?,        ?,       ?,             ?,"
    "                    ?,         ?,      ?,          ?,                ? )";

// Makes sure the file holds the current table: an empty or new file gets it ("Initializing empty
// computer registration database" on debug); a first-version file is converted in one IMMEDIATE
// transaction, rows kept and version columns NULL ("Migrating computer registation database from
// version 1 -> 2" on debug; a failure rolls the whole conversion back and raises, so the next start
// finds the first version again); any other schema is logged on critical as "Bad computer
// registration schema:" with the text, then "Deleting and re-initializing computer registration
// database", and the file is deleted (RemoveItemChecked) and made again empty. A file that SQLite
// finds is not a database, or damaged, is moved aside to "{location}.corrupt" (replacing an older
// one), said on critical with both paths and SQLite's text, and made again empty: registrations
// are rebuilt by the clients' next registrations. Raises SQLite::Error and the file errors.
// `watcher`, when given, is told before each step of the conversion.
// Threads: the start-up sequence, before the list exists.
void PrepareRegistrationDatabase(const FileLocation& location,
                                 RegistrationDatabaseWatcher* watcher = nullptr);

// Binds the eight columns that both store statements begin with, ComputerID to MACAddress, from the
// entry: flags as 1 or 0, texts in their written forms, an absent subnet or MAC address as NULL.
// Raises SQLite::Error.
void BindRegistrationColumns(sqlite3_stmt* statement, const RegistrationEntry& entry);
