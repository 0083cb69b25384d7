#pragma once
#include "Relay/Mailbox/MailboxDatabase.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class VolumeRoom;

// The relay's mailbox store: the SQLite database "Mailboxes.db" in the mailbox folder
// (MailboxStorage.h), with the tables ACTIONSITE_EPOCH (the epoch in whole seconds), COMPUTERS (one
// mailbox per computer: binary many-version, Timestamp in whole seconds, Signature, Certificate,
// SignatureAlgorithm), COMPUTER_FILES (the entries of each mailbox), FILES (each file's sha1 hex
// text and attribute list: u32 count, then each name and value as u32 length and bytes) and DBINFO
// ("VERSION" = 4).
//
// Construction checks the schema: it makes the folder, creates the tables in a new file, upgrades
// a file of the previous schema in place (adding DBINFO and COMPUTERS.SignatureAlgorithm, existing
// rows reading 64), and deletes and re-creates, with its "-journal" file, any other database that
// does not then match; in every case it writes version 4. A failure to open, delete or re-create
// the file raises out of the constructor (SQLite::Error, the file errors).
//
// Every operation opens its own connection (busy time-out without limit) and closes it on every
// way out; every statement is prepared once per call. Operations that write run in one immediate
// transaction, so concurrent writers wait for each other instead of failing with "database is
// locked"; an error rolls the transaction back. Reading operations use no transaction.
// Room: the writes of what the parent and the clients send (CommitMailboxes, CreateMailboxes) take
// every byte by which they grow the file or its journal from the volume's room first: one that
// would leave less than report intake's free-space margin raises VolumeMarginReached and the
// transaction is rolled back, the file as before. Deletions, which give room back, and the schema
// are not counted. Failures:
// SQLite::Error; std::out_of_range "SQLite integer value out of range" for a stored Certificate,
// SignatureAlgorithm or DBINFO value outside its type; InvalidHexDigit for a SHA1 text that is not
// hexadecimal and the binary readers' failures for a Version or Attributes blob that does not
// decode. Threads: any number at once; the object holds only its location.
class RelayMailboxDatabase : public MailboxDatabase {
 public:
  // The seven statements of the schema, each followed by ";", as SQLite::GetSchemaText gives them
  // for a correct database.
  static const UText<UTF8> kSchemaText;

  // Borrows the room, which outlives it.
  RelayMailboxDatabase(const FileLocation& mailboxFolder, VolumeRoom& room);

  bool HasMailbox(std::uint64_t computerID) override;
  std::vector<MailboxVersionItem> GetMailboxVersions(
      const std::vector<std::uint64_t>& computerIDs) override;
  // Nothing: the relay keeps no client versions.
  void NoteClientVersions(const std::vector<MailboxVersionItem>& versions) override;
  MailboxRequest BuildMailboxRequest(const std::set<std::uint64_t>& computerIDs,
                                     MailboxVersionList clientVersions) override;
  MailboxResponse GetMailboxes(const std::vector<std::uint64_t>& computerIDs) override;
  void CreateMailboxes(const std::vector<std::uint64_t>& computerIDs) override;
  std::vector<std::uint64_t> GetComputerIDs() override;
  std::optional<std::uint64_t> FindComputerUsingFile(const OpenSSLHashValue& digest) override;
  std::optional<std::uint64_t> FindComputerUsingCertificate(std::uint32_t certificate) override;
  void DeleteMailboxes(const std::vector<std::uint64_t>& computerIDs) override;
  bool HasFile(const OpenSSLHashValue& digest) override;
  void CommitMailboxes(const MailboxResponse& response) override;
  void DeleteAll() override;
  std::optional<Time> GetActionSiteEpoch() override;

 private:
  void CheckSchema();

  FileLocation location_;
  VolumeRoom& room_;
};
