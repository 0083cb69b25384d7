#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "Relay/ClientRegister/MailboxVersionItem.h"
#include "Relay/Interfaces/MailboxVersions.h"
#include "Relay/Mailbox/MailboxRequest.h"
#include "Relay/Mailbox/MailboxRequester.h"
#include "Relay/Mailbox/MailboxResponse.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/HTTP/ParentSettingLine.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

class BodySizeLimit;
class ClientRegistrationList;
class DataReceiver;
class HTTPRequester;
class MailboxDatabase;
class OpenSSLHashValue;
class OutgoingNotificationQueue;
class TaskScheduler;
class VolumeRoom;

// The bound of a parent's answer to a request for `computers` mailboxes, on the wire and in the
// records made of it: the body size limit as it is now shared out over a full batch of 1,000
// computers, at least the default answer limit of 1 MiB. At the default body limit (100 MB):
// 104,857 bytes a computer, 1 MiB up to 10 computers.
std::uint64_t MailboxAnswerBound(const BodySizeLimit& bodyLimit, std::size_t computers);
// The deadline of an exchange of the mailbox road whose answer may hold `boundBytes`: 30 s for the
// parent to begin, and the bound at a healthy 64 KiB/s.
std::int64_t MailboxExchangeDeadline(std::uint64_t boundBytes);

// The child relay through which the list reaches the computer (the relay of a child-relay route),
// none for a computer reached otherwise or not at all.
std::optional<std::uint64_t> ChildRelayOf(ClientRegistrationList& registrations,
                                          std::uint64_t computerID);

// The relay's coordinator of mailboxes: decides which computers' mailboxes to collect from the
// parent, keeps them in one gather queue (computers in a set, the newer versions seen below in a
// list of targets, and a flag that makes the next gather check the files already on disk), runs
// the gather, the poll, the clean-up and the repair, and answers what child relays, clients and
// notifications ask of mailboxes.
//
// Log lines name ComputerIDs in decimal, epochs as internet dates in UTC. Failures: the database's
// and the registration list's pass through; WriteMailboxDirList raises NoSuchMailbox.
// Ownership: borrows the database, the registration list, the notification queue, the requester,
// the volume's room and the body size limit, which must outlive it and the scheduler it registered
// on.
// Threads: any thread, at once. The queue lock is held only to change the queue; no database,
// registration-list or notification call is made under it.
class MailboxState : public MailboxVersions {
 public:
  // Queues every current registration (PollAllMailboxes). Every file the gather fetches from the
  // parent takes its room from `room`, block by block (VolumeWriteRoom). `bodyLimit`, read at each
  // exchange, sizes the requests sent up and bounds the answers and files taken (GatherFromParent).
  MailboxState(const FileLocation& mailboxFolder, MailboxDatabase& database,
               ClientRegistrationList& registrations, OutgoingNotificationQueue& notifications,
               HTTPRequester& parentRequester, VolumeRoom& room, const BodySizeLimit& bodyLimit);
  MailboxState(const MailboxState&) = delete;
  MailboxState& operator=(const MailboxState&) = delete;

  // The answer to a child's request: the mailboxes the child lacks of the computers it asks for,
  // each once however often it is asked; queues gathers of those the relay lacks or that someone
  // below has seen newer. A request of another epoch gets the local epoch alone. The request is
  // worked through in slices of 1,000 computers, so that the records it turns into at once stay
  // small whatever its length.
  MailboxResponse ProcessRequest(const MailboxRequest& request,
                                 MailboxRequester requester = MailboxRequester::Any());
  // Whether the requester may ask for the computer's mailbox (always without a verified
  // certificate); when it may not, logs "Ignoring mailbox request for computer {id}: the client is
  // not registered through the requesting relay".
  bool MayAskFor(const MailboxRequester& requester, std::uint64_t computerID);

  ManyVersion MailboxVersion(std::uint64_t computerID) override;
  // A client asked for its mailbox, which the relay does not hold: a placeholder and a gather,
  // unless the computer is not below the relay or already has a row.
  void QueueGatherForClient(std::uint64_t computerID);
  // Queues the computer with the version a client reported as a target.
  void QueueGatherForClientVersion(std::uint64_t computerID, const ManyVersion& clientVersion);
  // A client reported a mailbox version newer than the relay's (reversion is off on a relay).
  void HandleClientVersionAhead(const ManyVersion& clientVersion, const ManyVersion& mailboxVersion,
                                std::uint64_t computerID);
  // The mailbox versions that a notification from the parent announces: gathers of the computers
  // below the relay whose local mailbox does not cover the announced version.
  void HandleMailboxNotification(const std::vector<MailboxVersionItem>& versions) override;
  // The computer's signed directory list as a signed message, the listing labelled with the
  // character set. NoSuchMailbox without a mailbox; the certificate reader's failures.
  void WriteMailboxDirList(DataReceiver& output, std::uint64_t computerID, UText<UTF8> charset);
  // Queues every current registration.
  void PollAllMailboxes();
  void DeleteAllMailboxes();

  // Registers "ProcessMailboxQueue" (RunGatherTask), "PollAllMailboxes", "MailboxActionReCreation"
  // and "GarbageCollectMailboxes", before the scheduler starts.
  void RegisterTasks(TaskScheduler& scheduler);

  // Empties the queue in passes of batches of 1000 computers: asks the parent, fetches the files
  // and certificates, stores and announces the mailboxes. The parent's answer is read into its
  // records as it arrives (MailboxResponseReceiver), within MailboxAnswerBound of the batch on the
  // wire (HTTPAnswerTooLarge) and in the records made (MailboxAnswerTooLarge); a mailbox of a
  // computer not in the batch (MailboxNotAsked) or a file that none of its mailboxes lists
  // (MailboxFileNotListed) fails the exchange, and nothing of that answer is fetched or stored.
  // Each file is read up to the body size limit, a certificate up to the default answer limit;
  // every exchange at the default least rate and within MailboxExchangeDeadline of its bound.
  // Returns when the queue is empty or the stop event is set; its failures end the pass and leave
  // the function. A file or certificate is fetched
  // into a temporary file of the mailbox folder, each block asked of the volume's room first: a
  // block that would leave less than report intake's free-space margin raises
  // VolumeMarginReached, the temporary file goes and no mailbox of the batch is committed; so
  // does a commit whose rows would (RelayMailboxDatabase.h), and the database stays as it was.
  // A batch whose mailboxes are not committed (any failure, the stop event, a parent of another
  // epoch) removes the files and certificates it moved in where there were none, each said on
  // "debug" ("Mailbox gather: deleted {path}"); those it replaced stay. So a failed pass gives
  // its room back at once.
  void GatherFromParent(const Event& stop);
  // The task "ProcessMailboxQueue", which its scheduler may run back to back: GatherFromParent, of
  // whose failures those the parent requester has said (ParentFailureLog::IsSaid) go on "debug"
  // as "Mailbox gather: {text}", and an empty parent URL says "Mailbox gather: parent relay URL
  // is not set" on "critical" once, until a pass finds the URL set again. Other failures leave.
  void RunGatherTask(const Event& stop);
  // "ParentRelayURL" of "ClientRegister", read at every call; ParentRelayURLNotSet when empty.
  static CopiedUString<UTF8> ParentRelayURL();

  // Queues the computers the database names for re-creation (none on a relay).
  void RecreateMailboxActions();
  // Removes the mailboxes of computers the registration list no longer holds and the files no
  // mailbox lists; logs its failures and returns.
  void Cleanup(const Event& stop);
  // Called by the health check with damaged mailbox files and certificates: removes those no
  // mailbox uses, and has the next gather fetch again the mailboxes that use the others, checking
  // the files on disk. Logs its failures and returns.
  void RecoverFromCorruption(const std::vector<OpenSSLHashValue>& damagedFiles,
                             const std::vector<std::uint32_t>& damagedCertificates);

  const FileLocation& MailboxFolder() const noexcept { return mailboxFolder_; }
  // The queue event, set while computers wait for a gather.
  const Event& QueueEvent() const noexcept { return queueEvent_; }

  // What the queue holds, for tests.
  struct QueueSnapshot {
    std::set<std::uint64_t> computers;
    MailboxVersionList targets;
    bool verifyFiles = false;
  };
  QueueSnapshot QueueForTest();

 private:
  // The files a batch moved in, removed unless the batch committed its mailboxes.
  class BatchFiles;

  struct TakenQueue {
    std::set<std::uint64_t> computers;
    MailboxVersionList targets;
    bool verifyFiles = false;
  };

  bool IsDescendant(std::uint64_t computerID);
  void Enqueue(const std::vector<std::uint64_t>& computerIDs, const MailboxVersionList& targets,
               bool verifyFiles);
  TakenQueue TakeQueue();
  // One pass over the taken queue; false when the parent's epoch reset the state.
  void GatherPass(const Event& stop, TakenQueue taken);
  MailboxResponse RequestParentMailboxes(const MailboxRequest& request,
                                         const std::set<std::uint64_t>& asked,
                                         UText<UTF8> parentURL, const Event& stop, bool verifyFiles,
                                         BatchFiles& stored);
  void GatherMailboxFile(const OpenSSLHashValue& sha1, UText<UTF8> parentURL, const Event& stop,
                         bool verifyFiles, BatchFiles& stored);
  void GatherMailboxCertificate(std::uint32_t certificate, UText<UTF8> parentURL, const Event& stop,
                                bool verifyFiles, BatchFiles& stored);

  FileLocation mailboxFolder_;
  MailboxDatabase& database_;
  ClientRegistrationList& registrations_;
  OutgoingNotificationQueue& notifications_;
  HTTPRequester& parentRequester_;
  VolumeRoom& room_;
  const BodySizeLimit& bodyLimit_;

  Mutex queueLock_;
  std::set<std::uint64_t> queuedComputers_;
  MailboxVersionList targets_;
  bool verifyFiles_ = false;
  Event queueEvent_;
  // The wall time at which the running gather pass began, 0 while none runs; files moved into place
  // since then are kept by the clean-up.
  std::atomic<std::int64_t> gatherPassStart_{0};
  ParentSettingLine unsetParent_{kCriticalChannel, "Mailbox gather: parent relay URL is not set"};
};

// The clean-up walk of a folder below the mailbox files: removes the files whose name is not the
// digest of a file the database knows (a name that is not hexadecimal included) and the folders
// left empty, keeping every file last written at or after `keepFrom`. Returns the number of files
// kept. Stops early when the stop event is set. Removal failures are logged and the walk goes on.
std::uint64_t CleanupMailboxFiles(const Event& stop, const FileLocation& directory,
                                  MailboxDatabase& database, std::int64_t keepFrom);
