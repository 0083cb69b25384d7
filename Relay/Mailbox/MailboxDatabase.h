#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "Relay/ClientRegister/MailboxVersionItem.h"
#include "Relay/Mailbox/MailboxRequest.h"
#include "Relay/Mailbox/MailboxResponse.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

class OpenSSLHashValue;

// The store of the mailboxes that the relay collected from its parent, as the mailbox state, client
// registration and the gather mirror ask it. The records in and out are those of MailboxRequest.h
// and MailboxResponse.h; a computer without a mailbox has the all-zero version.
// Threads: implementations are called from plug-in threads, the "PeriodicTasks" thread and
// event-task workers at once.
class MailboxDatabase {
 public:
  virtual ~MailboxDatabase() = default;

  virtual bool HasMailbox(std::uint64_t computerID) = 0;
  // The stored version of each computer that has a mailbox, in list order; the others are left out.
  virtual std::vector<MailboxVersionItem> GetMailboxVersions(
      const std::vector<std::uint64_t>& computerIDs) = 0;
  // Versions reported by children; only a server keeps them.
  virtual void NoteClientVersions(const std::vector<MailboxVersionItem>& versions) = 0;
  // A version 1 request with the stored epoch, one entry per ID in ascending order (its stored
  // version, or all zeros) and the given client versions.
  virtual MailboxRequest BuildMailboxRequest(const std::set<std::uint64_t>& computerIDs,
                                             MailboxVersionList clientVersions) = 0;
  // The stored mailboxes of the computers that have one, in list order, the files they list and
  // the stored epoch; version 1 when every mailbox uses sha1 (or there is none), else 2.
  virtual MailboxResponse GetMailboxes(const std::vector<std::uint64_t>& computerIDs) = 0;
  // An empty placeholder mailbox (all-zero version, no signature, algorithm 0) for each computer
  // that has none; existing mailboxes are kept.
  virtual void CreateMailboxes(const std::vector<std::uint64_t>& computerIDs) = 0;
  virtual std::vector<std::uint64_t> GetComputerIDs() = 0;
  // A computer whose mailbox lists a file of that digest (looked up by its hex text alone).
  virtual std::optional<std::uint64_t> FindComputerUsingFile(const OpenSSLHashValue& digest) = 0;
  virtual std::optional<std::uint64_t> FindComputerUsingCertificate(std::uint32_t certificate) = 0;
  // Removes the mailboxes and every file that no remaining mailbox lists.
  virtual void DeleteMailboxes(const std::vector<std::uint64_t>& computerIDs) = 0;
  // Whether a sha1 file of that digest is stored; false for any other algorithm. A digest without
  // algorithm raises OpenSSLNoAlgorithm.
  virtual bool HasFile(const OpenSSLHashValue& digest) = 0;
  // Stores a response gathered from the parent: its epoch when it has one, its files, and each
  // mailbox in place of the one stored before.
  virtual void CommitMailboxes(const MailboxResponse& response) = 0;
  // Empties the store, epoch included.
  virtual void DeleteAll() = 0;
  virtual std::optional<Time> GetActionSiteEpoch() = 0;
  // A server's files and mailboxes to re-create; the relay has none, and the argument is unused.
  virtual std::set<std::uint64_t> GetServerFileSet(std::uint64_t argument);
  virtual std::vector<std::uint64_t> GetMailboxesToRecreate(std::uint64_t argument);

  // One-computer forms of CreateMailboxes, GetMailboxes and GetMailboxVersions; MailboxVersion is
  // all zeros for a computer without a mailbox.
  void CreateMailbox(std::uint64_t computerID);
  MailboxResponse GetMailbox(std::uint64_t computerID);
  ManyVersion MailboxVersion(std::uint64_t computerID);
};
