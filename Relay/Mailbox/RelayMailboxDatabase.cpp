/*
 * Keeps a relay's mailbox records in one SQLite file: computers, the files each one lists, the
 * file records, the action site epoch and a schema version. The constructor runs CheckSchema,
 * which has to leave the expected tables in place before the other queries can work. Methods open
 * their own connections, so they share state through the file rather than through an open handle.
 * CommitMailboxes stores a MailboxResponse and GetMailboxes builds one from the same tables, which
 * is why the encode and decode helpers must stay matching pairs.
 */
#include "Relay/Mailbox/RelayMailboxDatabase.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "Relay/Mailbox/MailboxStorage.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/SchemaText.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

// CheckSchema compares this text with the schema read from the file, so spacing and letter case
// count. After a change here, an existing database no longer matches; unless UpgradeSchema brings
// it to exactly the new text, the file is deleted and its mailboxes are lost.
const UText<UTF8> RelayMailboxDatabase::kSchemaText =
    "CREATE TABLE ACTIONSITE_EPOCH(    ActionSiteEpoch integer not null);"
    "CREATE TABLE COMPUTERS(    ComputerID  integer not null,    Version     blob not null,    "
    "Timestamp   integer not null,    Signature   blob,    Certificate integer not null, "
    "SignatureAlgorithm integer default 64 not null,    primary key ( ComputerID ));"
    "CREATE TABLE COMPUTER_FILES(    ComputerID integer not null,    FileID integer not null,    "
    "EncryptedData blob,    primary key ( ComputerID, FileID ));"
    "CREATE TABLE DBINFO(    Name  text,    Value integer,    primary key ( Name ));"
    "CREATE TABLE FILES(    FileID     integer not null,    SHA1       text not null,    "
    "Attributes blob not null,    primary key ( FileID ));"
    "CREATE INDEX IX_COMPUTER_FILES on COMPUTER_FILES ( FileID );"
    "CREATE INDEX IX_FILE_SHA1 on FILES ( SHA1 );";

namespace {

constexpr std::uint32_t kSchemaVersion = 4;
// OpenSSL's number for SHA-1. The schema gives SignatureAlgorithm the same number as its default,
// so rows written before that column was added read as SHA-1 after the upgrade.
constexpr std::int32_t kSHA1NID = 64;

constexpr UText<UTF8> kCreateDBInfo =
    "CREATE TABLE DBINFO(    Name  text,    Value integer,    primary key ( Name ));";
// SQLite puts the column definition into the stored CREATE TABLE text as it is spelled here. It
// must match the spelling in kSchemaText, or the comparison after the upgrade fails and
// CheckSchema starts an empty database.
constexpr UText<UTF8> kAddSignatureAlgorithm =
    "alter table COMPUTERS add column SignatureAlgorithm integer default 64 not null ";
constexpr UText<UTF8> kHasDBInfo =
    "select * from sqlite_master where name = 'DBINFO' and type = 'table';";
constexpr UText<UTF8> kSelectVersion = "select Value from DBINFO where Name = 'VERSION';";
// Name is the primary key of DBINFO, so replacing keeps a single VERSION row however often the
// version is written.
constexpr UText<UTF8> kWriteVersion =
    "replace into DBINFO ( Name, Value ) values              (    ?,     ? ) ";
constexpr UText<UTF8> kVersionName = "VERSION";

constexpr UText<UTF8> kSelectHasMailbox = "select 1 from COMPUTERS where ComputerID = ?";
constexpr UText<UTF8> kSelectVersionOf = "select Version from COMPUTERS where ComputerID = ?";
constexpr UText<UTF8> kSelectEpoch = "select ActionSiteEpoch from ACTIONSITE_EPOCH limit 1";
constexpr UText<UTF8> kSelectComputerFiles =
    "select FileID, EncryptedData from COMPUTER_FILES where ComputerID = ?";
constexpr UText<UTF8> kSelectMailbox =
    "select Version, Timestamp, Signature, Certificate, SignatureAlgorithm from COMPUTERS where "
    "ComputerID = ?";
constexpr UText<UTF8> kSelectFile = "select SHA1, Attributes from FILES where FileID = ?";
// "or ignore" leaves a computer's existing row as it is, so a real mailbox is not overwritten by a
// placeholder. Signature is not listed and stays NULL.
constexpr UText<UTF8> kInsertPlaceholder =
    "insert or ignore into COMPUTERS ( ComputerID, Version, Timestamp, Certificate, "
    "SignatureAlgorithm ) values ( ?, ?, ?, ?, ? )";
constexpr UText<UTF8> kSelectComputerIDs = "select ComputerID from COMPUTERS";
// For a digest with no FILES row the inner select gives NULL, and a comparison with NULL matches
// no row, so an unknown file finds no computer.
constexpr UText<UTF8> kSelectComputerUsingFile =
    "select ComputerId from COMPUTER_FILES where COMPUTER_FILES.FileID = ( select FileID from "
    "FILES where SHA1 = ? ) limit 1";
constexpr UText<UTF8> kSelectComputerUsingCertificate =
    "select ComputerId from COMPUTERS where COMPUTERS.Certificate = ? limit 1";
constexpr UText<UTF8> kDeleteComputer = "delete from COMPUTERS where ComputerID = ?";
constexpr UText<UTF8> kDeleteComputerFiles = "delete from COMPUTER_FILES where ComputerID = ?";
constexpr UText<UTF8> kDeleteUnlistedFiles =
    "delete from FILES where not exists ( select * from COMPUTER_FILES where "
    "COMPUTER_FILES.FileID = FILES.FileID )";
constexpr UText<UTF8> kSelectFileBySHA1 = "select FileID from FILES where SHA1 = ?";
constexpr UText<UTF8> kDeleteEpoch = "delete from ACTIONSITE_EPOCH";
constexpr UText<UTF8> kInsertEpoch = "insert into ACTIONSITE_EPOCH ( ActionSiteEpoch ) values ( ? )";
constexpr UText<UTF8> kReplaceFile =
    "insert or replace into FILES ( FileID, SHA1, Attributes ) values ( ?, ?, ? )";
constexpr UText<UTF8> kReplaceMailbox =
    "insert or replace into COMPUTERS ( ComputerID, Version, Timestamp, Signature, Certificate, "
    "SignatureAlgorithm ) values ( ?, ?, ?, ?, ?, ? )";
constexpr UText<UTF8> kInsertComputerFile =
    "insert into COMPUTER_FILES ( ComputerID, FileID, EncryptedData ) values ( ?, ?, ? )";
constexpr UText<UTF8> kDeleteAllStatements[] = {
    "delete from COMPUTERS", "delete from COMPUTER_FILES", "delete from FILES",
    "delete from ACTIONSITE_EPOCH", "delete from DBINFO"};

// Reads, deletions and the schema are not counted against the volume's room: a reading writes
// nothing, a deletion's journal goes at its end and leaves the room its rows held free, and the
// schema is the relay's own.
WriteRoom::Uncounted uncountedRoom;

SQLite::Database Open(const FileLocation& location) {
  return SQLite::OpenDatabase(location, kNoTimeLimit, uncountedRoom);
}

// A column whose value must lie in [low, high].
std::int64_t ColumnInRange(sqlite3_stmt* statement, int column, std::int64_t low,
                           std::int64_t high) {
  const std::int64_t value = SQLite::ColumnInt64(statement, column);
  // Both bounds are allowed values. The check has to come before the callers' narrowing casts,
  // which would otherwise wrap: a stored -1 would read as 4294967295 in ColumnUInt32 instead of
  // raising an error.
  if (value < low || value > high) {
    throw std::out_of_range("SQLite integer value out of range");
  }
  return value;
}

std::uint32_t ColumnUInt32(sqlite3_stmt* statement, int column) {
  return static_cast<std::uint32_t>(
      ColumnInRange(statement, column, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::int32_t ColumnInt32(sqlite3_stmt* statement, int column) {
  return static_cast<std::int32_t>(ColumnInRange(statement, column,
                                                 std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

// The inverse of the cast in BindID: a stored -1 comes back as 18446744073709551615.
std::uint64_t ColumnUInt64(sqlite3_stmt* statement, int column) {
  return static_cast<std::uint64_t>(SQLite::ColumnInt64(statement, column));
}

// SQLite integers are signed 64-bit, so an ID from 2^63 up is stored as a negative number with the
// same bits. Comparisons for equality still work, but an ordering made in SQL would put such IDs
// first.
void BindID(sqlite3_stmt* statement, int index, std::uint64_t id) {
  SQLite::BindInt64(statement, index, static_cast<std::int64_t>(id));
}

ConstByteRange BytesOf(const std::string& bytes) {
  return ConstByteRange(bytes.data(), bytes.data() + bytes.size());
}

// Empty bytes are stored as NULL.
void BindBytesOrNull(sqlite3_stmt* statement, int index, const std::string& bytes) {
  // Resetting a statement keeps its bindings, so NULL has to be bound explicitly; otherwise a row
  // with empty bytes would be given the blob of the row before it.
  if (bytes.empty()) {
    SQLite::BindNull(statement, index);
  } else {
    SQLite::BindBlob(statement, index, BytesOf(bytes));
  }
}

std::string ColumnBytes(sqlite3_stmt* statement, int column) {
  const ConstByteRange bytes = SQLite::ColumnBlob(statement, column);
  // A null start gives the empty string, so bytes that BindBytesOrNull stored as NULL are read
  // back as empty.
  return bytes.begin == nullptr ? std::string() : std::string(bytes.begin, bytes.end);
}

// Integer division drops the part below a second, so times do not survive storage exactly:
// 1,999,999 microseconds are stored as 1 and read back as 1,000,000.
std::int64_t Seconds(Time time) { return time / kMicrosecondsPerSecond; }

Time FromSeconds(std::int64_t seconds) { return seconds * kMicrosecondsPerSecond; }

// The blob format is that of WriteManyVersion, and DecodeVersion reads it back with
// ReadManyVersion. Stored rows depend on it, so both must change together, along with a way to
// convert old rows.
std::string EncodeVersion(const ManyVersion& version) {
  std::string bytes;
  StringReceiver output(bytes);
  WriteManyVersion(output, version);
  return bytes;
}

ManyVersion DecodeVersion(ConstByteRange blob) {
  ConstDataReader reader(blob.begin, blob.end);
  ManyVersion version;
  ReadManyVersion(reader, version);
  return version;
}

std::string EncodeAttributes(const MailboxFileRecord& file) {
  std::string bytes;
  StringReceiver output(bytes);
  // The blob is the number of attributes, then a length-prefixed name and a length-prefixed value
  // for each. A file without attributes still gets the count 0, which DecodeAttributes reads
  // first.
  WriteUInt32(output, static_cast<std::uint32_t>(file.attributes.size()));
  for (const auto& attribute : file.attributes) {
    WriteLengthPrefixedData(output, attribute.first.Text());
    WriteLengthPrefixedData(output, attribute.second.Text());
  }
  return bytes;
}

// Reads the fields in the order EncodeAttributes writes them and appends to file.attributes, so
// the record passed in must have none yet or they would be kept in front.
void DecodeAttributes(ConstByteRange blob, MailboxFileRecord& file) {
  ConstDataReader reader(blob.begin, blob.end);
  const std::uint32_t count = ReadUInt32(reader);
  for (std::uint32_t index = 0; index < count; ++index) {
    AutoUString<UTF8> name;
    AutoUString<UTF8> value;
    ReadLengthPrefixedText(reader, name);
    ReadLengthPrefixedText(reader, value);
    file.attributes.push_back({std::move(name), std::move(value)});
  }
}

// One step is enough to know whether a row exists. The result is noted before Reset, which ends
// the select and leaves the statement ready for another use.
bool HasRow(SQLite::Statement& statement) {
  const bool row = statement.Step() == SQLite::kRow;
  statement.Reset();
  return row;
}

// An empty ACTIONSITE_EPOCH table means that no epoch is known, which is kept apart from an epoch
// of 0.
std::optional<Time> ReadEpoch(sqlite3* database) {
  SQLite::Statement select = SQLite::Prepare(database, kSelectEpoch);
  if (select.Step() != SQLite::kRow) {
    return std::nullopt;
  }
  return FromSeconds(SQLite::ColumnInt64(select, 0));
}

std::uint32_t ReadSchemaVersion(sqlite3* database) {
  // Looks for the table first, because preparing a select on a table that does not exist fails. A
  // missing table and a missing VERSION row both give 0.
  SQLite::Statement hasTable = SQLite::Prepare(database, kHasDBInfo);
  if (hasTable.Step() != SQLite::kRow) {
    return 0;
  }
  SQLite::Statement select = SQLite::Prepare(database, kSelectVersion);
  if (select.Step() != SQLite::kRow) {
    return 0;
  }
  return ColumnUInt32(select, 0);
}

void WriteSchemaVersion(sqlite3* database, std::uint32_t version) {
  SQLite::Statement write = SQLite::Prepare(database, kWriteVersion);
  SQLite::BindText(write, 1, kVersionName);
  SQLite::BindInt64(write, 2, version);
  write.Step();
}

// The upgrade from the schema before DBINFO and SignatureAlgorithm, step by step, so that an
// interrupted one goes on where it stopped at the next start.
void UpgradeSchema(sqlite3* database) {
  if (ReadSchemaVersion(database) == 0) {
    SQLite::Exec(database, kCreateDBInfo);
    WriteSchemaVersion(database, 3);
  }
  // The version is read again, so a database at 0 takes both steps in one call: it becomes 3 above
  // and gets its column here. Version 4 is written by CheckSchema afterwards. At any other version
  // neither step runs, and the schema text alone decides whether the file is kept.
  if (ReadSchemaVersion(database) == 3) {
    SQLite::Exec(database, kAddSignatureAlgorithm);
  }
}

}  // namespace

RelayMailboxDatabase::RelayMailboxDatabase(const FileLocation& mailboxFolder, VolumeRoom& room)
    : location_(MailboxStorage::DatabasePath(mailboxFolder)), room_(room) {
  CheckSchema();
}

// Brings the file to kSchemaText in one of three ways: an empty schema is created, an equal one is
// kept, and a different one is upgraded and compared again. If it still differs, the file is
// deleted and made anew. The folder is created first, since SQLite does not create missing
// directories.
void RelayMailboxDatabase::CheckSchema() {
  CreateDirectoryChain(location_.Parent());
  SQLite::Database database = Open(location_);
  CopiedUString<UTF8> schema = SQLite::GetSchemaText(database);
  if (schema.IsEmpty()) {
    LogLine(kDebugChannel, "Initializing empty mailbox database");
    SQLite::Exec(database, kSchemaText);
  } else if (schema.Text() != kSchemaText) {
    LogLine(kCriticalChannel, "Upgrading mailbox database schema");
    // An error in the upgrade is only logged here. The comparison that follows decides: a schema
    // that matches is kept, and one that does not is replaced.
    try {
      UpgradeSchema(database);
    } catch (const std::exception&) {
      LogLine(kCriticalChannel,
              ConcatenateText("Error upgrading mailbox database: ", DescribeCurrentException()));
    }
    schema = SQLite::GetSchemaText(database);
    if (schema.Text() != kSchemaText) {
      LogLine(kCriticalChannel, ConcatenateText("Bad mailbox database schema: ", schema.Text()));
      LogLine(kCriticalChannel, "Deleting and re-initializing mailbox database");
      // The connection is closed before its file is removed, so that the reopened one works on a
      // new file and not on the deleted one.
      SQLite::CloseDatabase(database);
      // A journal left beside the old file would be applied to the new one.
      RemoveItemChecked(location_);
      RemoveItemChecked(location_.Sibling(FileName(
          ConcatenateText(location_.NameText().Text(), UText<UTF8>("-journal")).Text())));
      database = Open(location_);
      SQLite::Exec(database, kSchemaText);
    }
  }
  // Written on each path to this point: a newly made DBINFO has no rows, an upgraded one still
  // says 3, and DeleteAll empties the table.
  WriteSchemaVersion(database, kSchemaVersion);
  SQLite::CloseDatabase(database);
}

// True for a placeholder from CreateMailboxes as well, since any row for the computer counts.
bool RelayMailboxDatabase::HasMailbox(std::uint64_t computerID) {
  SQLite::Database database = Open(location_);
  SQLite::Statement select = SQLite::Prepare(database, kSelectHasMailbox);
  BindID(select, 1, computerID);
  return HasRow(select);
}

// Gives the versions in the order of the IDs asked for and leaves out computers without a row, so
// the result can be shorter than the input. BuildMailboxRequest relies on that order.
std::vector<MailboxVersionItem> RelayMailboxDatabase::GetMailboxVersions(
    const std::vector<std::uint64_t>& computerIDs) {
  SQLite::Database database = Open(location_);
  SQLite::Statement select = SQLite::Prepare(database, kSelectVersionOf);
  std::vector<MailboxVersionItem> versions;
  for (const std::uint64_t computerID : computerIDs) {
    BindID(select, 1, computerID);
    if (select.Step() == SQLite::kRow) {
      versions.push_back({computerID, DecodeVersion(SQLite::ColumnBlob(select, 0))});
    }
    // SQLite refuses to bind a new value to a statement that has been stepped and not reset, so
    // this runs whether or not a row was found.
    select.Reset();
  }
  return versions;
}

void RelayMailboxDatabase::NoteClientVersions(const std::vector<MailboxVersionItem>&) {}

MailboxRequest RelayMailboxDatabase::BuildMailboxRequest(const std::set<std::uint64_t>& computerIDs,
                                                         MailboxVersionList clientVersions) {
  MailboxRequest request;
  request.actionSiteEpoch = GetActionSiteEpoch();
  const std::vector<std::uint64_t> ids(computerIDs.begin(), computerIDs.end());
  const std::vector<MailboxVersionItem> stored = GetMailboxVersions(ids);
  auto next = stored.begin();
  for (const std::uint64_t computerID : ids) {
    // Walks the IDs and the stored versions side by side, as both are in ascending order without
    // duplicates. With IDs 3, 5 and 9 and rows for 3 and 9, 3 matches, 5 meets the stored 9 and
    // gets a zero version, and 9 then matches. Every ID asked for is thus in the request.
    if (next != stored.end() && next->computerID == computerID) {
      request.mailboxVersions.push_back(*next++);
    } else {
      request.mailboxVersions.push_back({computerID, ManyVersion()});
    }
  }
  request.clientVersions = std::move(clientVersions);
  return request;
}

MailboxResponse RelayMailboxDatabase::GetMailboxes(const std::vector<std::uint64_t>& computerIDs) {
  SQLite::Database database = Open(location_);
  MailboxResponse response;
  response.actionSiteEpoch = ReadEpoch(database);

  SQLite::Statement selectFiles = SQLite::Prepare(database, kSelectComputerFiles);
  SQLite::Statement selectMailbox = SQLite::Prepare(database, kSelectMailbox);
  // File IDs gathered over all mailboxes found. As a set it holds an ID once, so a file shared by
  // many computers is read from FILES once.
  std::set<std::uint64_t> listed;
  for (const std::uint64_t computerID : computerIDs) {
    MailboxRecord mailbox;
    mailbox.computerID = computerID;
    BindID(selectFiles, 1, computerID);
    SQLite::StepCursor files(selectFiles);
    for (SQLite::Statement::Step(files); !files.IsDone(); SQLite::Statement::Step(files)) {
      mailbox.files.push_back(
          {ColumnUInt64(selectFiles, 0), ColumnBytes(selectFiles, 1)});
    }
    selectFiles.Reset();

    BindID(selectMailbox, 1, computerID);
    // A computer without a row is left out of the response, and the files read for it above are
    // dropped with the local record without entering listed.
    if (selectMailbox.Step() == SQLite::kRow) {
      mailbox.version = DecodeVersion(SQLite::ColumnBlob(selectMailbox, 0));
      mailbox.timestamp = FromSeconds(SQLite::ColumnInt64(selectMailbox, 1));
      mailbox.signature = ColumnBytes(selectMailbox, 2);
      mailbox.certificate = ColumnUInt32(selectMailbox, 3);
      mailbox.signatureAlgorithm = ColumnInt32(selectMailbox, 4);
      // Must come before the move below, which takes the file list out of mailbox.
      for (const MailboxComputerFile& file : mailbox.files) {
        listed.insert(file.fileID);
      }
      response.mailboxes.push_back(std::move(mailbox));
    }
    selectMailbox.Reset();
  }

  SQLite::Statement selectFile = SQLite::Prepare(database, kSelectFile);
  for (const std::uint64_t fileID : listed) {
    BindID(selectFile, 1, fileID);
    // A listed ID without a FILES row is skipped, so a mailbox in the response may name a file
    // that response.files does not hold.
    if (selectFile.Step() == SQLite::kRow) {
      MailboxFileRecord file;
      file.fileID = fileID;
      const ConstByteRange hex = SQLite::ColumnBlob(selectFile, 0);
      file.sha1 = HashValueFromHex(UText<UTF8>(hex), kSHA1NID);
      DecodeAttributes(SQLite::ColumnBlob(selectFile, 1), file);
      response.files.insert_or_assign(fileID, std::move(file));
    }
    selectFile.Reset();
  }

  // One mailbox with another algorithm is enough for version 2: algorithms 64 and 64 give 1, while
  // 64 and 0 give 2. A placeholder row holds 0 and so gives 2; a response without mailboxes gives
  // 1.
  bool allSHA1 = true;
  for (const MailboxRecord& mailbox : response.mailboxes) {
    allSHA1 = allSHA1 && mailbox.signatureAlgorithm == kSHA1NID;
  }
  response.version = allSHA1 ? 1 : 2;
  return response;
}

void RelayMailboxDatabase::CreateMailboxes(const std::vector<std::uint64_t>& computerIDs) {
  // Declared before the database, so it is destroyed after the connection that uses it.
  VolumeWriteRoom room(room_, location_.Parent());
  SQLite::Database database = SQLite::OpenDatabase(location_, kNoTimeLimit, room);
  // An immediate transaction takes SQLite's write lock at the start and not at the first insert.
  // The rows become permanent together at Commit.
  SQLite::Transaction transaction(database, SQLite::kImmediateTransaction);
  SQLite::Statement insert = SQLite::Prepare(database, kInsertPlaceholder);
  // A placeholder has the encoded zero version, time 0, certificate 0 and algorithm 0. The version
  // column does not allow NULL, so even a zero version is stored as a blob.
  const std::string zeroVersion = EncodeVersion(ManyVersion());
  for (const std::uint64_t computerID : computerIDs) {
    BindID(insert, 1, computerID);
    SQLite::BindBlob(insert, 2, BytesOf(zeroVersion));
    SQLite::BindInt64(insert, 3, 0);
    SQLite::BindInt64(insert, 4, 0);
    SQLite::BindInt(insert, 5, 0);
    insert.Step();
    insert.Reset();
  }
  transaction.Commit();
}

// Placeholders are included. The select has no ordering, so callers must not rely on the order of
// the IDs.
std::vector<std::uint64_t> RelayMailboxDatabase::GetComputerIDs() {
  SQLite::Database database = Open(location_);
  SQLite::Statement select = SQLite::Prepare(database, kSelectComputerIDs);
  std::vector<std::uint64_t> ids;
  SQLite::StepCursor cursor(select);
  for (SQLite::Statement::Step(cursor); !cursor.IsDone(); SQLite::Statement::Step(cursor)) {
    ids.push_back(ColumnUInt64(select, 0));
  }
  return ids;
}

std::optional<std::uint64_t> RelayMailboxDatabase::FindComputerUsingFile(
    const OpenSSLHashValue& digest) {
  SQLite::Database database = Open(location_);
  SQLite::Statement select = SQLite::Prepare(database, kSelectComputerUsingFile);
  SQLite::BindText(select, 1, digest.ToHex().Text());
  if (select.Step() != SQLite::kRow) {
    return std::nullopt;
  }
  return ColumnUInt64(select, 0);
}

// Placeholder rows hold certificate 0, so a search for 0 can find a computer that has no signed
// mailbox yet.
std::optional<std::uint64_t> RelayMailboxDatabase::FindComputerUsingCertificate(
    std::uint32_t certificate) {
  SQLite::Database database = Open(location_);
  SQLite::Statement select = SQLite::Prepare(database, kSelectComputerUsingCertificate);
  SQLite::BindInt64(select, 1, certificate);
  if (select.Step() != SQLite::kRow) {
    return std::nullopt;
  }
  return ColumnUInt64(select, 0);
}

void RelayMailboxDatabase::DeleteMailboxes(const std::vector<std::uint64_t>& computerIDs) {
  SQLite::Database database = Open(location_);
  SQLite::Transaction transaction(database, SQLite::kImmediateTransaction);
  {
    // The statements live in an inner block, so they are destroyed before Commit runs.
    SQLite::Statement deleteComputer = SQLite::Prepare(database, kDeleteComputer);
    SQLite::Statement deleteFiles = SQLite::Prepare(database, kDeleteComputerFiles);
    for (const std::uint64_t computerID : computerIDs) {
      BindID(deleteComputer, 1, computerID);
      deleteComputer.Step();
      deleteComputer.Reset();
    }
    for (const std::uint64_t computerID : computerIDs) {
      BindID(deleteFiles, 1, computerID);
      deleteFiles.Step();
      deleteFiles.Reset();
    }
    // Has to follow the deletions from COMPUTER_FILES, or files listed only by the deleted
    // computers would still count as listed. If computers 1 and 2 both list file 7, deleting 1
    // keeps its FILES row and deleting both removes it. Only database rows go; the files on disk
    // are not touched here.
    SQLite::Statement deleteUnlisted = SQLite::Prepare(database, kDeleteUnlistedFiles);
    deleteUnlisted.Step();
  }
  transaction.Commit();
}

bool RelayMailboxDatabase::HasFile(const OpenSSLHashValue& digest) {
  // FILES is searched by SHA-1 text alone, so a digest of another algorithm is answered without
  // opening the database. The answer is about the record and does not check the file on disk.
  if (digest.Algorithm() != kSHA1NID) {
    return false;
  }
  SQLite::Database database = Open(location_);
  SQLite::Statement select = SQLite::Prepare(database, kSelectFileBySHA1);
  SQLite::BindText(select, 1, digest.ToHex().Text());
  return HasRow(select);
}

void RelayMailboxDatabase::CommitMailboxes(const MailboxResponse& response) {
  VolumeWriteRoom room(room_, location_.Parent());
  SQLite::Database database = SQLite::OpenDatabase(location_, kNoTimeLimit, room);
  SQLite::Transaction transaction(database, SQLite::kImmediateTransaction);
  {
    // ACTIONSITE_EPOCH has no key that would replace an old row, so it is emptied before the
    // insert to keep one epoch. A response without an epoch leaves the stored one as it was.
    if (response.actionSiteEpoch.has_value()) {
      SQLite::Statement deleteEpoch = SQLite::Prepare(database, kDeleteEpoch);
      deleteEpoch.Step();
      SQLite::Statement insertEpoch = SQLite::Prepare(database, kInsertEpoch);
      SQLite::BindInt64(insertEpoch, 1, Seconds(*response.actionSiteEpoch));
      insertEpoch.Step();
    }
    // Rows are replaced by FileID. Records that no mailbox lists any more are not removed here;
    // they stay until DeleteMailboxes or DeleteAll clears them.
    SQLite::Statement replaceFile = SQLite::Prepare(database, kReplaceFile);
    for (const auto& [key, file] : response.files) {
      BindID(replaceFile, 1, file.fileID);
      SQLite::BindText(replaceFile, 2, file.sha1.ToHex().Text());
      // A named local, so the byte range made from it stays valid until the row has been stepped;
      // version below is named for the same reason.
      const std::string attributes = EncodeAttributes(file);
      SQLite::BindBlob(replaceFile, 3, BytesOf(attributes));
      replaceFile.Step();
      replaceFile.Reset();
    }
    SQLite::Statement replaceMailbox = SQLite::Prepare(database, kReplaceMailbox);
    SQLite::Statement deleteFiles = SQLite::Prepare(database, kDeleteComputerFiles);
    SQLite::Statement insertFile = SQLite::Prepare(database, kInsertComputerFile);
    for (const MailboxRecord& mailbox : response.mailboxes) {
      BindID(replaceMailbox, 1, mailbox.computerID);
      const std::string version = EncodeVersion(mailbox.version);
      SQLite::BindBlob(replaceMailbox, 2, BytesOf(version));
      SQLite::BindInt64(replaceMailbox, 3, Seconds(mailbox.timestamp));
      BindBytesOrNull(replaceMailbox, 4, mailbox.signature);
      SQLite::BindInt64(replaceMailbox, 5, mailbox.certificate);
      SQLite::BindInt(replaceMailbox, 6, mailbox.signatureAlgorithm);
      replaceMailbox.Step();
      replaceMailbox.Reset();
      // The old list goes first, so files the mailbox no longer has disappear, and the plain
      // inserts below do not collide with old rows on the key of ComputerID and FileID. A mailbox
      // must therefore list a FileID once, as a repeat would break that key.
      BindID(deleteFiles, 1, mailbox.computerID);
      deleteFiles.Step();
      deleteFiles.Reset();
      for (const MailboxComputerFile& file : mailbox.files) {
        BindID(insertFile, 1, mailbox.computerID);
        BindID(insertFile, 2, file.fileID);
        BindBytesOrNull(insertFile, 3, file.encryptedData);
        insertFile.Step();
        insertFile.Reset();
      }
    }
  }
  transaction.Commit();
}

void RelayMailboxDatabase::DeleteAll() {
  SQLite::Database database = Open(location_);
  SQLite::Transaction transaction(database, SQLite::kImmediateTransaction);
  // Empties the tables but keeps them, so the schema text still matches at the next start. The
  // VERSION row goes too, and CheckSchema writes it again when the next object is constructed.
  for (const UText<UTF8> statement : kDeleteAllStatements) {
    SQLite::Exec(database, statement);
  }
  transaction.Commit();
}

std::optional<Time> RelayMailboxDatabase::GetActionSiteEpoch() {
  SQLite::Database database = Open(location_);
  return ReadEpoch(database);
}
