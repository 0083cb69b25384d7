/*
 * Keeps a relay's mailboxes in step with its parent's and answers requests from the stored ones.
 * Requests, notifications, polls and recovery put computers into a queue under queueLock_ and set
 * queueEvent_; a single-threaded task takes the whole queue and gathers it in batches. A batch
 * asks the parent, downloads missing files and certificates, commits the mailboxes and then sends
 * notifications. A separate clean-up removes files that no mailbox lists and reads
 * gatherPassStart_ to spare those of a running pass. When the parent's epoch differs from the
 * stored one, the stored mailboxes are deleted and gathered again.
 */
#include "Relay/Mailbox/MailboxState.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <string>
#include <utility>

#include "Relay/ClientRegister/ClientRegistrationList.h"
#include "Relay/Mailbox/Errors.h"
#include "Relay/Mailbox/MailboxDatabase.h"
#include "Relay/Mailbox/MailboxDirList.h"
#include "Relay/Mailbox/MailboxResponseReceiver.h"
#include "Relay/Mailbox/MailboxSignature.h"
#include "Relay/Mailbox/MailboxStorage.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Data/DataTee2.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileLocation.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/HTTP200ResponseReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/ParentFailureLog.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/WriteSMIMESignedMessage.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/EventInterruptor.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"

namespace {

// File times may be kept in coarser steps than the clock's; a file this much older than the start
// of a pass may still belong to it.
constexpr std::int64_t kFileTimeSlack = 2'000'000;

// One log line, built from its pieces and written through the foundation's log seam when its
// channel is on.
class Line {
 public:
  explicit Line(UText<UTF8> channel) : channel_(channel) {}
  // Writing from the destructor sends a temporary's line at the end of its statement and a named
  // one's at the end of its block. The text is put together even when the channel is off.
  ~Line() {
    if (FoundationLog::IsEnabled(channel_)) {
      FoundationLog::Write(channel_, UText<UTF8>(text_));
    }
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  Line& operator<<(UText<UTF8> text) {
    text_.append(text.begin(), text.end());
    return *this;
  }
  Line& operator<<(const char* text) {
    text_ += text;
    return *this;
  }
  Line& operator<<(const std::string& text) {
    text_ += text;
    return *this;
  }
  Line& operator<<(std::uint64_t number) {
    text_ += std::to_string(number);
    return *this;
  }
  Line& operator<<(std::uint32_t number) {
    text_ += std::to_string(number);
    return *this;
  }

 private:
  UText<UTF8> channel_;
  std::string text_;
};

std::string EpochText(Time epoch) {
  return std::string(FormatInternetDate(epoch, UTCOffset()).Text().StdString());
}

std::string VersionText(const ManyVersion& version) {
  return FormatManyVersion(version).Text().StdString();
}

// In ProcessRequest a default version stands for a computer whose client version was not given.
bool IsAllZero(const ManyVersion& version) { return ManyVersionEquals(version, ManyVersion()); }

// The computers of one request to the parent.
constexpr std::size_t kBatchSize = 1000;
// The rate at which a healthy parent sends, and the time it may take to begin.
constexpr std::uint64_t kHealthyBytesPerSecond = 64 * 1024;
constexpr std::int64_t kFirstByteWait = 30'000'000;

void LogNotDescendant(UText<UTF8> what, std::uint64_t computerID) {
  Line(kDebugChannel) << "Ignoring mailbox " << what << " for computer " << computerID
                            << ": the client is not a descendant";
}

}  // namespace

// Allows a thousandth of the body limit for each computer asked for, so that a full batch may use
// about all of it, but no less than the default limit. With a body limit of 64,000,000 bytes, 500
// computers get 64,000 * 500 = 32,000,000, unless the default is higher. A body limit below 1000
// bytes makes the share 0 and leaves the default.
std::uint64_t MailboxAnswerBound(const BodySizeLimit& bodyLimit, std::size_t computers) {
  const std::uint64_t share = bodyLimit.Bytes() / kBatchSize;
  return std::max<std::uint64_t>(kDefaultAnswerLimitBytes, share * computers);
}

// The fixed wait plus the time the bound takes at the healthy rate. For 1 MiB that is 30 s and
// 1,048,576 / 65,536 = 16 s, so 46 s. Multiplying before dividing keeps fractions of a second.
std::int64_t MailboxExchangeDeadline(std::uint64_t boundBytes) {
  return kFirstByteWait +
         static_cast<std::int64_t>(boundBytes * kMicrosecondsPerSecond / kHealthyBytesPerSecond);
}

// Gives the child relay through which the computer is reached, or nothing when its route is of
// another kind.
std::optional<std::uint64_t> ChildRelayOf(ClientRegistrationList& registrations,
                                          std::uint64_t computerID) {
  const NotificationRoute route = registrations.Classify(computerID);
  if (route.kind == NotificationRoute::kRouteChildRelay) {
    return route.computerID;
  }
  return std::nullopt;
}

MailboxState::MailboxState(const FileLocation& mailboxFolder, MailboxDatabase& database,
                           ClientRegistrationList& registrations,
                           OutgoingNotificationQueue& notifications, HTTPRequester& parentRequester,
                           VolumeRoom& room, const BodySizeLimit& bodyLimit)
    : mailboxFolder_(mailboxFolder),
      database_(database),
      registrations_(registrations),
      notifications_(notifications),
      parentRequester_(parentRequester),
      room_(room),
      bodyLimit_(bodyLimit) {
  // Start-up counts as a poll. The computers wait in the queue until RegisterTasks gives
  // queueEvent_ a task.
  PollAllMailboxes();
}

bool MailboxState::IsDescendant(std::uint64_t computerID) {
  return registrations_.IsRegisteredComputer(computerID);
}

bool MailboxState::MayAskFor(const MailboxRequester& requester, std::uint64_t computerID) {
  if (!requester.verified) {
    return true;
  }
  // A relay may ask for itself and for computers routed through it. has_value comes first because
  // two empty optionals compare equal: without it, a requester that has no ComputerID would match
  // a computer that has no child relay.
  if (requester.computerID.has_value() &&
      (*requester.computerID == computerID ||
       ChildRelayOf(registrations_, computerID) == requester.computerID)) {
    return true;
  }
  Line(kDebugChannel) << "Ignoring mailbox request for computer " << computerID
                            << ": the client is not registered through the requesting relay";
  return false;
}

// A computer queued twice is gathered once, and one caller that wants files verified gets that for
// everything taken in the same go. Setting the event under the lock keeps it in step with the
// queue.
void MailboxState::Enqueue(const std::vector<std::uint64_t>& computerIDs,
                           const MailboxVersionList& targets, bool verifyFiles) {
  CriticalSectionLock hold(queueLock_);
  queuedComputers_.insert(computerIDs.begin(), computerIDs.end());
  targets_.Append(targets);
  verifyFiles_ = verifyFiles_ || verifyFiles;
  queueEvent_.Set();
}

// Swapping with empty containers moves the whole queue out in one short hold of the lock, so
// callers of Enqueue do not wait while a pass talks to the parent.
MailboxState::TakenQueue MailboxState::TakeQueue() {
  CriticalSectionLock hold(queueLock_);
  TakenQueue taken;
  taken.computers.swap(queuedComputers_);
  std::swap(taken.targets, targets_);
  taken.verifyFiles = verifyFiles_;
  verifyFiles_ = false;
  // Reset while the lock is still held: after its release an Enqueue could slip in first, and this
  // would wipe out its Set and leave computers queued with nobody woken.
  queueEvent_.Reset();
  return taken;
}

MailboxState::QueueSnapshot MailboxState::QueueForTest() {
  CriticalSectionLock hold(queueLock_);
  return QueueSnapshot{queuedComputers_, targets_, verifyFiles_};
}

// Sorts the asked mailboxes into those to answer, those to gather, or both. The answer holds what
// is stored now; a gather queued here runs later on its own task and is not waited for.
MailboxResponse MailboxState::ProcessRequest(const MailboxRequest& request,
                                             MailboxRequester requester) {
  const std::optional<Time> localEpoch = database_.GetActionSiteEpoch();
  if (request.actionSiteEpoch.has_value() && localEpoch.has_value() &&
      *request.actionSiteEpoch != *localEpoch) {
    Line(kDebugChannel) << "Ignoring mailbox request: the actionsite epoch in the request "
                              << (EpochText(*request.actionSiteEpoch))
                              << " does not match our actionsite epoch "
                              << (EpochText(*localEpoch));
    // The asker gets our epoch and no mailboxes. A relay that reads this in GatherPass sees the
    // difference, deletes its mailboxes and polls again. When either side has no epoch, the
    // request is served.
    MailboxResponse onlyEpoch;
    onlyEpoch.actionSiteEpoch = localEpoch;
    return onlyEpoch;
  }

  // The places of the client versions, by ComputerID and then place: the first one given for a
  // computer counts.
  std::vector<std::pair<std::uint64_t, std::size_t>> clientVersions;
  clientVersions.reserve(request.clientVersions.size());
  for (std::size_t index = 0; index < request.clientVersions.size(); ++index) {
    clientVersions.emplace_back(request.clientVersions.ComputerID(index), index);
  }
  // IDs 7, 5, 7 at places 0, 1, 2 sort to (5,1), (7,0), (7,2), so the first entry of a computer
  // stands at the front of its group.
  std::sort(clientVersions.begin(), clientVersions.end());

  // Each computer is answered and queued once, in the order first asked.
  std::vector<std::uint64_t> answer;
  std::set<std::uint64_t> answered;
  std::vector<std::uint64_t> gather;
  std::set<std::uint64_t> gathered;
  const auto queue = [&](std::uint64_t computerID) {
    if (gathered.insert(computerID).second) {
      gather.push_back(computerID);
    }
  };
  MailboxVersionList newTargets;
  const std::size_t count = request.mailboxVersions.size();
  // Registrations and stored versions are looked up for up to 1000 computers at a time instead of
  // one by one.
  for (std::size_t start = 0; start < count; start += kBatchSize) {
    const std::size_t end = std::min(count, start + kBatchSize);
    std::vector<std::uint64_t> requested;
    for (std::size_t index = start; index < end; ++index) {
      requested.push_back(request.mailboxVersions.ComputerID(index));
    }
    const std::set<std::uint64_t> descendants =
        registrations_.FilterCurrentRegistrations(requested);
    const std::vector<MailboxVersionItem> local = database_.GetMailboxVersions(requested);
    std::size_t nextRow = 0;
    for (std::size_t index = start; index < end; ++index) {
      const MailboxVersionItem entry = request.mailboxVersions[index];
      // Walks `local` beside the request, which needs its rows in the order of `requested`, with
      // computers that have no mailbox left out. For 5, 7, 9 with rows 5 and 9, 7 finds 9 waiting
      // and gets no row, then 9 takes it. The row is taken before the checks below, because a
      // refused computer that left its row in place would block the rows behind it.
      const MailboxVersionItem* row = nullptr;
      if (nextRow < local.size() && local[nextRow].computerID == entry.computerID) {
        row = &local[nextRow++];
      }
      if (!descendants.contains(entry.computerID)) {
        LogNotDescendant("request", entry.computerID);
        continue;
      }
      if (!MayAskFor(requester, entry.computerID)) {
        continue;
      }
      // Without a row there is nothing to answer with and no version to compare, so the computer
      // is queued without a target.
      if (row == nullptr) {
        Line(kDebugChannel) << "Queueing gather of computer " << entry.computerID
                            << " mailbox in response to a request from a child relay";
        queue(entry.computerID);
        continue;
      }
      // A mailbox is sent when the asker's version does not cover ours. The insertion stands
      // second, so `answered` holds just the computers that are in the answer.
      if (!ManyVersionCovers(entry.version, row->version) &&
          answered.insert(entry.computerID).second) {
        answer.push_back(entry.computerID);
      }
      // Place 0 is the smallest possible, so the search lands on the computer's first entry, or on
      // another computer's when it has none.
      const auto client = std::lower_bound(clientVersions.begin(), clientVersions.end(),
                                           std::make_pair(entry.computerID, std::size_t{0}));
      const ManyVersion clientVersion =
          client == clientVersions.end() || client->first != entry.computerID
              ? ManyVersion()
              : request.clientVersions[client->second].version;
      // The newer of the client's and the asker's version decides whether our mailbox is behind,
      // and becomes the target. Take versions of one component: asked with 4, client at 6, ours 5.
      // The mailbox is answered, since 4 does not cover 5, and also queued with target 6. With the
      // client at 5 it is only answered.
      if (!IsAllZero(clientVersion) && ManyVersionIsNewer(clientVersion, entry.version)) {
        if (ManyVersionIsNewer(clientVersion, row->version)) {
          newTargets.push_back(MailboxVersionItem{entry.computerID, clientVersion});
          queue(entry.computerID);
        }
      } else if (ManyVersionIsNewer(entry.version, row->version)) {
        newTargets.push_back(entry);
        queue(entry.computerID);
      }
    }
  }

  if (!gather.empty()) {
    // The mailboxes are created before the computers are queued, because the gather task may start
    // as soon as the event is set.
    database_.CreateMailboxes(gather);
    Enqueue(gather, newTargets, false);
  }
  return database_.GetMailboxes(answer);
}

ManyVersion MailboxState::MailboxVersion(std::uint64_t computerID) {
  return database_.MailboxVersion(computerID);
}

void MailboxState::QueueGatherForClient(std::uint64_t computerID) {
  if (!IsDescendant(computerID)) {
    LogNotDescendant("request", computerID);
    return;
  }
  // Only a computer without a mailbox is queued at once. An agent that keeps asking therefore does
  // not cause a gather each time; the periodic poll looks after mailboxes that are already there.
  if (database_.HasMailbox(computerID)) {
    Line(kDebugChannel) << "Ignoring mailbox request for computer " << computerID
                              << ": the mailbox will be gathered at the next polling interval";
    return;
  }
  database_.CreateMailbox(computerID);
  Line(kDebugChannel) << "Queueing gather of computer " << computerID
                            << " mailbox in response to a request from a child agent";
  Enqueue({computerID}, {}, false);
}

// The client's version goes along as a target, which GatherPass hands to BuildMailboxRequest with
// the computers.
void MailboxState::QueueGatherForClientVersion(std::uint64_t computerID,
                                               const ManyVersion& clientVersion) {
  Enqueue({computerID}, {MailboxVersionItem{computerID, clientVersion}}, false);
}

void MailboxState::HandleClientVersionAhead(const ManyVersion& clientVersion,
                                            const ManyVersion& /*mailboxVersion*/,
                                            std::uint64_t computerID) {
  QueueGatherForClientVersion(computerID, clientVersion);
}

// Filters out computers that are not registered here, then queues those whose stored version does
// not cover the notified one. The filter comes first so that `local` is fetched for `kept` and can
// be walked beside it, as in ProcessRequest.
void MailboxState::HandleMailboxNotification(const std::vector<MailboxVersionItem>& versions) {
  std::vector<MailboxVersionItem> kept;
  for (const MailboxVersionItem& item : versions) {
    if (IsDescendant(item.computerID)) {
      kept.push_back(item);
    } else {
      LogNotDescendant("notification", item.computerID);
    }
  }
  const std::vector<MailboxVersionItem> local = database_.GetMailboxVersions(ComputerIDsOf(kept));
  std::vector<std::uint64_t> gather;
  std::size_t nextRow = 0;
  for (const MailboxVersionItem& entry : kept) {
    const MailboxVersionItem* row = nullptr;
    if (nextRow < local.size() && local[nextRow].computerID == entry.computerID) {
      row = &local[nextRow++];
    }
    // With 5 stored, a notification of 4 or 5 is ignored and one of 6 is queued. A computer
    // without a stored mailbox is queued too.
    if (row != nullptr && ManyVersionCovers(row->version, entry.version)) {
      Line(kDebugChannel) << "Ignoring mailbox notification for computer "
                                << entry.computerID << ": the local mailbox version "
                                << (VersionText(row->version))
                                << " dominates the version in the notification "
                                << (VersionText(entry.version));
      continue;
    }
    Line(kDebugChannel) << "Queueing gather of computer " << entry.computerID
                              << " mailbox in response to notification";
    gather.push_back(entry.computerID);
  }
  if (!gather.empty()) {
    Enqueue(gather, {}, false);
  }
}

// Used at start-up, by the poll timer and by GatherPass after an epoch reset. No versions are
// compared, so computers whose mailboxes are current are queued as well.
void MailboxState::PollAllMailboxes() {
  const std::vector<std::uint64_t> current = registrations_.CurrentRegistrations();
  Enqueue(current, {}, false);
}

void MailboxState::DeleteAllMailboxes() { database_.DeleteAll(); }

void MailboxState::RecreateMailboxActions() {
  const std::vector<std::uint64_t> computers = database_.GetMailboxesToRecreate(0);
  // An empty list is not queued, because Enqueue would set the event and wake the gather task for
  // nothing.
  if (!computers.empty()) {
    Enqueue(computers, {}, false);
  }
}

// The tasks hold `this`, so the state has to outlive their last run.
void MailboxState::RegisterTasks(TaskScheduler& scheduler) {
  // One thread keeps two passes from running at once. gatherPassStart_ has room for a single pass:
  // the end of one would clear the mark of the other.
  scheduler.AddEventTask(queueEvent_)
      .SetName("ProcessMailboxQueue")
      .SetThreadCount(1)
      .Commit([this](const Event& stop) { RunGatherTask(stop); });
  // The settings count in minutes; without them the poll runs every 30 minutes, the re-creation
  // every 2 and the clean-up every 60.
  scheduler.AddPeriodicTask("VYDGather", "Mirror", "SiteVersionPollingPeriod")
      .SetUnit(kMicrosecondsPerMinute)
      .SetDefaultInterval(30 * kMicrosecondsPerMinute)
      .SetName("PollAllMailboxes")
      .Commit([this](const Event&) { PollAllMailboxes(); });
  scheduler.AddPeriodicTask("VYDRelay", "Mailbox", "ActionCheckFileExistenceMinutes")
      .SetUnit(kMicrosecondsPerMinute)
      .SetDefaultInterval(2 * kMicrosecondsPerMinute)
      .SetName("MailboxActionReCreation")
      .Commit([this](const Event&) { RecreateMailboxActions(); });
  scheduler.AddPeriodicTask("VYDRelay", "Mailbox", "CleanupIntervalMinutes")
      .SetUnit(kMicrosecondsPerMinute)
      .SetDefaultInterval(60 * kMicrosecondsPerMinute)
      .SetName("GarbageCollectMailboxes")
      .Commit([this](const Event& stop) { Cleanup(stop); });
}

// Drops the mailboxes of computers that are no longer registered, then walks the files folder. A
// failure ends this run with a log line instead of reaching the scheduler, and the next period
// tries again.
void MailboxState::Cleanup(const Event& stop) {
  Line(kDebugChannel) << "Mailbox cleanup: beginning cleanup";
  // What the clean-up works on, which its error line names.
  FileLocation at = MailboxStorage::DatabasePath(mailboxFolder_);
  try {
    // Files moved in by a pass still running are not listed yet; keep everything written since
    // that pass (or this clean-up) began.
    std::int64_t keepFrom = CurrentClock().WallMicroseconds();
    const std::int64_t passStart = gatherPassStart_.load();
    if (passStart != 0 && passStart < keepFrom) {
      keepFrom = passStart;
    }
    const std::vector<std::uint64_t> computers = database_.GetComputerIDs();
    // Done before the walk, so that files listed only by these mailboxes can go in the same run.
    database_.DeleteMailboxes(registrations_.FilterUnregisteredComputers(computers));
    // Before the first file is gathered there is no files folder, and nothing to walk.
    at = MailboxStorage::FilesFolder(mailboxFolder_);
    const std::uint32_t attributes = FileAttributes::Read(at);
    if (attributes != FileAttributes::kMissing && (attributes & FileAttributes::kDirectory) != 0) {
      CleanupMailboxFiles(stop, at, database_, keepFrom);
    }
  } catch (...) {
    const CopiedUString<UTF8> failure = DescribeCurrentException();
    Line line(kDebugChannel);
    line << "Mailbox cleanup: cleanup error: ";
    // The location is added only when the failure's own text does not already name it.
    if (failure.Find(at.Text()) == kWholeText) {
      line << at.Text() << ": ";
    }
    line << failure.Text();
  }
  Line(kDebugChannel) << "Mailbox cleanup: cleanup complete";
}

// Walks the tree depth first and returns how many entries stay, which tells the caller whether a
// folder has become empty. Cleanup does not use the count of the outermost call, so the files
// folder itself stays. A failure on one entry is logged and the walk goes on.
std::uint64_t CleanupMailboxFiles(const Event& stop, const FileLocation& directory,
                                  MailboxDatabase& database, std::int64_t keepFrom) {
  std::uint64_t count = 0;
  for (FileLoop loop(directory); loop.HasMore(); loop.Next()) {
    if (stop.Wait(0)) {
      return count;
    }
    const FileItem& item = loop.Current();
    const FileLocation path = item.Location();
    try {
      if (item.IsDirectory()) {
        const std::uint64_t kept = CleanupMailboxFiles(stop, path, database, keepFrom);
        // The contents were handled by the call above, so a folder can go in the same run as its
        // last file.
        if (kept == 0) {
          RemoveDirectoryChecked(path);
          Line(kDebugChannel) << "Mailbox cleanup: deleted " << path.Text();
        }
        count += kept;
        continue;
      }
      // Age is tested before the database is asked, since a pass moves its files in before it
      // commits the mailboxes that list them. With a keepFrom of 940 s, a file written at 938 s or
      // later stays.
      if (item.LastWriteTime() >= keepFrom - kFileTimeSlack) {
        ++count;
        continue;
      }
      bool known = false;
      try {
        // The file's name is its sha1 in hex, which is all that is needed to look it up.
        known = database.HasFile(HashValueFromHex(item.NameText(), NID_sha1));
      } catch (const InvalidHexDigit&) {
        // Not a mailbox file at all: it goes like a file no mailbox lists.
      }
      if (known) {
        ++count;
        continue;
      }
      DeleteFileItemChecked(path);
      Line(kDebugChannel) << "Mailbox cleanup: deleted " << path.Text();
    } catch (...) {
      Line(kDebugChannel) << "Mailbox cleanup: error deleting " << path.Text() << ": "
                                << DescribeCurrentException().Text();
    }
  }
  return count;
}

// Finds a computer for each damaged file or certificate and gathers its mailbox again; what no
// mailbox uses is just removed. The separate try blocks let the rest go on when one item fails,
// and the set queues a computer once even if several of its files are damaged.
void MailboxState::RecoverFromCorruption(const std::vector<OpenSSLHashValue>& damagedFiles,
                                         const std::vector<std::uint32_t>& damagedCertificates) {
  std::set<std::uint64_t> recover;
  for (const OpenSSLHashValue& file : damagedFiles) {
    try {
      const std::optional<std::uint64_t> user = database_.FindComputerUsingFile(file);
      if (user.has_value()) {
        // One user is enough even when several mailboxes share the file: it is stored under its
        // digest, so replacing it once serves them all.
        recover.insert(*user);
        continue;
      }
      const FileLocation path = MailboxStorage::FilePath(mailboxFolder_, file);
      Line(kDebugChannel) << "File not referenced: " << path.Text() << ", removing it";
      DeleteFileRetried(path);
    } catch (...) {
      Line(kDebugChannel) << "Unable to delete file " << DescribeCurrentException().Text();
    }
  }
  for (const std::uint32_t certificate : damagedCertificates) {
    try {
      const std::optional<std::uint64_t> user = database_.FindComputerUsingCertificate(certificate);
      if (user.has_value()) {
        recover.insert(*user);
        continue;
      }
      const FileLocation path = MailboxStorage::CertificatePath(mailboxFolder_, certificate);
      Line(kDebugChannel) << "Certificate not referenced: " << path.Text()
                                << ", removing it";
      DeleteFileRetried(path);
    } catch (...) {
      Line(kDebugChannel) << "Unable to delete certificate "
                                << DescribeCurrentException().Text();
    }
  }
  if (recover.empty()) {
    return;
  }
  try {
    const std::vector<std::uint64_t> computers(recover.begin(), recover.end());
    // With the mailbox deleted, its old version no longer keeps the parent from sending it again.
    // Verification has to be on, because the damaged file is still on disk and would otherwise be
    // taken as present.
    database_.DeleteMailboxes(computers);
    Enqueue(computers, {}, true);
  } catch (...) {
    Line(kDebugChannel) << "Mailbox recover from corruption: recover error: "
                              << DescribeCurrentException().Text();
  }
}

CopiedUString<UTF8> MailboxState::ParentRelayURL() {
  const ConfigurationString setting(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                    "ParentRelayURL", "");
  if (setting.Value().IsEmpty()) {
    throw ParentRelayURLNotSet();
  }
  return CopiedUString<UTF8>(setting.Value());
}

// Decides which failures stay inside the task: an unset parent URL and failures that are already
// logged. Others go on to the scheduler. The computers of a failed pass have left the queue and
// are not put back; the next poll queues the registered ones again.
void MailboxState::RunGatherTask(const Event& stop) {
  try {
    GatherFromParent(stop);
  } catch (const ParentRelayURLNotSet&) {
    unsetParent_.SayFor(UText<UTF8>());
  } catch (const std::exception& failure) {
    if (!ParentFailureLog::IsSaid(failure)) {
      throw;
    }
    Line(kDebugChannel) << "Mailbox gather: " << DescribeCurrentException().Text();
  }
}

// Repeats until the queue is empty, so computers queued during a pass, among them those of the
// poll after an epoch reset, are gathered in the same run.
void MailboxState::GatherFromParent(const Event& stop) {
  for (;;) {
    if (stop.Wait(0) || !queueEvent_.Wait(0)) {
      return;
    }
    TakenQueue taken = TakeQueue();
    // The event can be set with no computer behind it, as Enqueue sets it for an empty list too.
    if (taken.computers.empty()) {
      return;
    }
    Line(kDebugChannel) << "Mailbox gather: beginning mailbox gather";
    // Marks the pass for Cleanup from before its first download until its end. The destructor
    // clears the mark when GatherPass throws as well; a start left behind would make later
    // clean-ups keep everything written since then.
    struct PassMark {
      std::atomic<std::int64_t>& start;
      explicit PassMark(std::atomic<std::int64_t>& s) : start(s) {
        start.store(CurrentClock().WallMicroseconds());
      }
      ~PassMark() { start.store(0); }
    } mark(gatherPassStart_);
    GatherPass(stop, std::move(taken));
    Line(kDebugChannel) << "Mailbox gather: gather complete";
  }
}

// Ties the files moved in for one batch to the commit of its mailboxes: unless Keep is called,
// they are deleted again, as nothing in the database would list them.
class MailboxState::BatchFiles {
 public:
  BatchFiles() = default;
  BatchFiles(const BatchFiles&) = delete;
  BatchFiles& operator=(const BatchFiles&) = delete;
  // This may run while an exception unwinds the batch, where a second one would end the process,
  // so failures are caught and logged file by file.
  ~BatchFiles() {
    for (const FileLocation& file : moved_) {
      try {
        DeleteFileItemChecked(file);
        Line(kDebugChannel) << "Mailbox gather: deleted " << file.Text();
      } catch (...) {
        Line(kDebugChannel) << "Mailbox gather: error deleting " << file.Text() << ": "
                            << DescribeCurrentException().Text();
      }
    }
  }

  // A file moved in where there was none.
  void Moved(const FileLocation& file) { moved_.push_back(file); }
  // The batch's mailboxes are committed: its files stay.
  void Keep() noexcept { moved_.clear(); }

 private:
  std::vector<FileLocation> moved_;
};

// Gathers the taken computers in batches of up to 1000: 2500 make batches of 1000, 1000 and 500. A
// batch is committed before the next one is asked for, so a later failure or stop does not undo
// it.
void MailboxState::GatherPass(const Event& stop, TakenQueue taken) {
  MailboxVersionList targets = std::move(taken.targets);
  auto next = taken.computers.begin();
  while (next != taken.computers.end()) {
    if (stop.Wait(0)) {
      return;
    }
    std::set<std::uint64_t> batch;
    for (; next != taken.computers.end() && batch.size() < kBatchSize; ++next) {
      batch.insert(*next);
    }
    // Read again for each batch and before anything is sent; an empty setting ends the pass with
    // ParentRelayURLNotSet.
    const CopiedUString<UTF8> parentURL = ParentRelayURL();
    unsetParent_.Forget();
    const MailboxRequest request = database_.BuildMailboxRequest(batch, std::move(targets));
    targets.clear();
    // Lives for one turn of the loop. An exception, the return on a differing epoch or an answer
    // without mailboxes leaves before Keep and takes the batch's new files away.
    BatchFiles stored;
    MailboxResponse response =
        RequestParentMailboxes(request, batch, parentURL.Text(), stop, taken.verifyFiles, stored);

    const std::optional<Time> localEpoch = database_.GetActionSiteEpoch();
    // Compared before the commit, so mailboxes of two epochs do not mix. The return gives up the
    // remaining batches, and the poll has already queued the current registrations for the next
    // turn of GatherFromParent. When either epoch is missing, the answer is taken as it is.
    if (response.actionSiteEpoch.has_value() && localEpoch.has_value() &&
        *response.actionSiteEpoch != *localEpoch) {
      Line(kDebugChannel)
          << "Mailbox gather: resetting mailbox state because our parent's actionsite epoch "
          << (EpochText(*response.actionSiteEpoch))
          << " does not match our action site epoch " << (EpochText(*localEpoch));
      database_.DeleteAll();
      PollAllMailboxes();
      return;
    }
    if (!response.mailboxes.empty()) {
      Line(kDebugChannel) << "Mailbox gather: committing new mailboxes";
      // The order matters: the files are on disk before a mailbox lists them, they are kept once
      // the commit has succeeded, and notifications go out last, so that whoever asks in response
      // finds the new mailboxes.
      database_.CommitMailboxes(response);
      stored.Keep();
      Line(kDebugChannel) << "Mailbox gather: sending notifications";
      notifications_.NotifyMailboxes(VersionsOfMailboxes(response.mailboxes));
    }
  }
}

// Sends one batch's request and returns only when the files and certificates of the answer are on
// disk. A failure in any of them throws, and the caller then commits nothing of the batch.
MailboxResponse MailboxState::RequestParentMailboxes(const MailboxRequest& request,
                                                     const std::set<std::uint64_t>& asked,
                                                     UText<UTF8> parentURL, const Event& stop,
                                                     bool verifyFiles, BatchFiles& stored) {
  Line(kDebugChannel) << "Mailbox gather: serializing request";
  const AutoUString<UTF8> json = MailboxRequest::ToJSON(request, bodyLimit_);
  const UText<UTF8> text = json.Text();
  // The JSON is compressed as a whole, which the Content-Encoding header has to announce for the
  // parent to read it.
  const std::string body = FilterBuffer(text.begin(), text.end());
  HTTPHeaderMap headers;
  headers.Add("Content-Encoding", "deflate");

  Line(kDebugChannel) << "Mailbox gather: sending request";
  // The answer is read into its records as it arrives, within the bound of what was asked: on the
  // wire and in the records made of it.
  const std::uint64_t bound = MailboxAnswerBound(bodyLimit_, asked.size());
  HTTPRequestOptions options;
  options.bounds.answerLimitBytes = bound;
  options.bounds.deadline = MailboxExchangeDeadline(bound);
  MailboxResponse response;
  // Given `asked`, the receiver refuses mailboxes of computers outside this batch and files that
  // no mailbox lists, so neither gets as far as the downloads below.
  MailboxResponseReceiver records(response, bound, &asked);
  HTTP200ResponseReceiver only200;
  only200.SetBodyReceiver(records);
  EventInterruptor interruptor(stop);
  const CopiedUString<UTF8> requestURL = MailboxStorage::RequestURL(URLInfo(parentURL));
  parentRequester_.SendPostRequest(requestURL.Text(), UText<UTF8>(body), only200, headers,
                                   &interruptor, options);
  Line(kDebugChannel) << "Mailbox gather: received response";
  Line(kDebugChannel) << "Mailbox gather: deserialized response";

  if (!response.files.empty()) {
    Line(kDebugChannel) << "Mailbox gather: requesting missing files";
    // A file shared by many mailboxes stands in this map once and is fetched once.
    for (const auto& [fileID, file] : response.files) {
      GatherMailboxFile(file.sha1, parentURL, stop, verifyFiles, stored);
    }
    Line(kDebugChannel) << "Mailbox gather: gathered all files";
  }
  if (!response.mailboxes.empty()) {
    Line(kDebugChannel) << "Mailbox gather: requesting missing certificates";
    // Many mailboxes may name the same certificate; the set makes that one download.
    std::set<std::uint32_t> certificates;
    for (const MailboxRecord& mailbox : response.mailboxes) {
      certificates.insert(mailbox.certificate);
    }
    for (const std::uint32_t certificate : certificates) {
      GatherMailboxCertificate(certificate, parentURL, stop, verifyFiles, stored);
    }
    Line(kDebugChannel) << "Mailbox gather: gathered all certificates";
  }
  return response;
}

namespace {

// Downloads the URL into a temporary file in the mailbox folder, also through `extra` when given,
// each block asked of the volume's room, and moves it over the target; the temporary file goes
// when anything fails.
class MailboxDownload {
 public:
  // The members are built in the order of their declaration, and each needs the one before: the
  // room takes the temporary file's location and the sink writes through the room. They are
  // destroyed in reverse, so the sink is gone before the temporary file.
  MailboxDownload(const FileLocation& mailboxFolder, VolumeRoom& room)
      : file_(mailboxFolder), room_(room, file_.Location()), sink_(room_) {
    sink_.SetTarget(file_.Path(), 0);
  }

  // `limitBytes`: the most the file may hold.
  void Fetch(HTTPRequester& requester, UText<UTF8> url, const Event& stop, DataReceiver* extra,
             std::uint64_t limitBytes) {
    // The tee needs two receivers, so without `extra` the second copy goes to one that ignores it.
    DataTee2 tee(sink_, extra != nullptr ? *extra : IgnoreDataReceiver::Instance());
    HTTP200ResponseReceiver receiver;
    receiver.SetBodyReceiver(tee);
    EventInterruptor interruptor(stop);
    HTTPRequestOptions options;
    options.bounds.answerLimitBytes = limitBytes;
    options.bounds.deadline = MailboxExchangeDeadline(limitBytes);
    requester.SendGetRequest(url, receiver, HTTPHeaderMap(), &interruptor, false, options);
  }

  // A target's folder may not exist yet. The target is replaced only here, after the download, so
  // a transfer that breaks off leaves an older file as it was.
  void MoveInto(const FileLocation& target) {
    CreateDirectoryChain(target.Parent());
    file_.CommitReplacing(target);
  }

 private:
  TemporaryFileLocation file_;
  VolumeWriteRoom room_;
  FileDataSink sink_;
};

}  // namespace

// Makes sure that the file with this digest is on disk: one that is there is kept, a missing or
// damaged one is fetched, checked and moved into place.
void MailboxState::GatherMailboxFile(const OpenSSLHashValue& sha1, UText<UTF8> parentURL,
                                     const Event& stop, bool verifyFiles, BatchFiles& stored) {
  const std::string hex = sha1.ToHexStdString();
  const FileLocation target = MailboxStorage::FilePath(mailboxFolder_, sha1);
  const bool existed = target.Exists();
  if (existed) {
    // The file is read and hashed only when verification was asked for. Otherwise its being there
    // is enough, which spares reading each stored file on each gather.
    if (verifyFiles && ComputeOpenSSLHash(target, EVP_sha1()) != sha1) {
      Line(kDebugChannel) << "Mailbox file " << hex << ": file is corrupted";
    } else {
      Line(kDebugChannel) << "Mailbox file " << hex
                                << ": file is already on disk";
      return;
    }
  }
  Line(kDebugChannel) << "Mailbox file " << hex
                            << ": downloading file from parent";
  MailboxDownload download(mailboxFolder_, room_);
  // Hashes the bytes while they are written, so the file need not be read back for the comparison.
  OpenSSLHashReceiver hash(NID_sha1);
  const CopiedUString<UTF8> url = MailboxStorage::FileURL(URLInfo(parentURL), sha1);
  // A file of an action, as large as a body the relay's own server takes.
  download.Fetch(parentRequester_, url.Text(), stop, &hash, bodyLimit_.Bytes());
  Line(kDebugChannel) << "Mailbox file " << hex << ": download complete";
  // Compared before the move: a wrong file does not reach the cache, and the temporary one goes
  // with `download`. The exception also ends the batch.
  if (hash.HashValue() != sha1) {
    Line(kCriticalChannel) << "Mailbox file " << hex
                                 << " download failed: sha1 of downloaded file ("
                                 << hash.HashValue().ToHexStdString()
                                 << ") does not match";
    throw MailboxFileHashMismatch();
  }
  Line(kDebugChannel) << "Mailbox file " << hex << ": sha1 verified";
  Line(kDebugChannel) << "Mailbox file " << hex << ": moving file into cache";
  download.MoveInto(target);
  // Only a file that was not there before is noted for removal. One that replaces a damaged file
  // may belong to mailboxes committed earlier, and a failed batch must not take it from them.
  if (!existed) {
    stored.Moved(target);
  }
  Line(kDebugChannel) << "Mailbox file " << hex << ": gather successful";
}

// Works like GatherMailboxFile, but a certificate is known by its number alone. With no digest to
// compare, an existing one is judged by whether it can be read as a certificate.
void MailboxState::GatherMailboxCertificate(std::uint32_t certificate, UText<UTF8> parentURL,
                                            const Event& stop, bool verifyFiles,
                                            BatchFiles& stored) {
  const FileLocation target = MailboxStorage::CertificatePath(mailboxFolder_, certificate);
  const bool existed = target.Exists();
  if (existed) {
    if (!verifyFiles || IsReadableCertificateFile(target)) {
      Line(kDebugChannel) << "Mailbox certificate " << certificate
                                << ": file is already on disk";
      return;
    }
    Line(kDebugChannel) << "Mailbox certificate " << certificate << ": file is corrupted";
  }
  Line(kDebugChannel) << "Mailbox certificate " << certificate
                            << ": downloading file from parent";
  MailboxDownload download(mailboxFolder_, room_);
  const CopiedUString<UTF8> url = MailboxStorage::CertificateURL(URLInfo(parentURL), certificate);
  // A certificate is small, so the default limit serves here in place of the body limit that
  // action files get.
  download.Fetch(parentRequester_, url.Text(), stop, nullptr, kDefaultAnswerLimitBytes);
  Line(kDebugChannel) << "Mailbox certificate " << certificate << ": download complete";
  Line(kDebugChannel) << "Mailbox certificate " << certificate
                            << ": moving file into cache";
  download.MoveInto(target);
  if (!existed) {
    stored.Moved(target);
  }
  Line(kDebugChannel) << "Mailbox certificate " << certificate << ": gather successful";
}

// Writes the mailbox's directory list as a signed S/MIME message, with the signature rebuilt from
// the stored one. Output starts with the last call, so a missing mailbox or an unreadable
// certificate raises before anything is sent.
void MailboxState::WriteMailboxDirList(DataReceiver& output, std::uint64_t computerID,
                                       UText<UTF8> /*charset*/) {
  const MailboxResponse response = database_.GetMailbox(computerID);
  if (response.mailboxes.empty()) {
    throw NoSuchMailbox();
  }
  if (!response.actionSiteEpoch.has_value()) {
    RaiseRequirementFailure(__FILE__, __LINE__, "the stored mailboxes have an action-site epoch");
  }
  const MailboxRecord& mailbox = response.mailboxes.front();
  const AutoX509 certificate =
      ReadCertificateFile(MailboxStorage::CertificatePath(mailboxFolder_, mailbox.certificate));
  // The mailbox's own algorithm is used for the listing's hash, the signer info and the message's
  // header alike; the three have to agree for a client to verify the message.
  const EVP_MD* digest = OpenSSLDigestTable::Instance().DigestForNID(mailbox.signatureAlgorithm);

  std::string listing;
  StringReceiver collector(listing);
  OpenSSLHashReceiver hash(digest);
  // The listing is collected and hashed in one go, so the digest belongs to exactly the bytes that
  // are sent. A change in how the list is written, even of one byte, would make the stored
  // signature fail.
  DataTee2 tee(collector, hash);
  MailboxDirList(tee, *response.actionSiteEpoch, mailbox, response.files);

  const AutoPKCS7 signature =
      MailboxSignature::Rebuild(computerID, mailbox.timestamp, hash.HashValue(), digest,
                                certificate.Get(), UText<UTF8>(mailbox.signature));
  WriteSMIMESignedMessage(output, UText<UTF8>(listing), signature.Get(),
                          HashAlgorithmSet(mailbox.signatureAlgorithm));
}
