#include "Relay/Downloads/Manager/ServiceDownloadManager.h"

#include <algorithm>
#include <iterator>

#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/Targets/DownloadRequestFile.h"
#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"
#include "Relay/Downloads/Settings/DownloadSettingsProvider.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/Downloads/Manager/DownloadAvailability.h"
#include "Relay/Downloads/Manager/Downloader.h"
#include "Relay/Downloads/Manager/RecordDownloadRequest.h"
#include "Relay/Downloads/Manager/UpstreamDownloadRequester.h"
#include "Relay/Downloads/Manager/VerifyAndMoveToCache.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Files/TreeOperations.h"
#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Relay/Downloads/Manager/DownloadPlugins.h"
#include "Relay/Downloads/Manager/DownloadStateImport.h"

namespace {

constexpr Time kPingInterval = 600 * kMicrosecondsPerSecond;

std::pair<std::int32_t, std::string> DigestKey(const OpenSSLHashValue& digest) {
  return {digest.AlgorithmNID(), digest.Bytes().StdString()};
}

// What a download may not share with another running at once: its URL (a URL request's excepted)
// and each digest it asks for.
std::vector<std::string> ConflictKeys(const DownloadRequestTarget& target) {
  std::vector<std::string> keys;
  if (!target.IsURLRequest() && target.URL().has_value()) {
    keys.push_back("url " + target.URL()->Text().StdString());
  }
  for (const OpenSSLHashValue& digest : target.Hashes()) {
    if (!digest.IsEmpty()) {
      keys.push_back("digest " + std::to_string(digest.AlgorithmNID()) + " " +
                     digest.Bytes().StdString());
    }
  }
  return keys;
}

std::string TargetText(const DownloadRequestTarget& target) {
  return FormatDownloadRequestTarget(target).Text().StdString();
}

void LogDebug(const std::string& text) { LogLine(kDebugChannel, UText<UTF8>(text)); }
void LogCriticalLine(const std::string& text) { LogLine(kCriticalChannel, UText<UTF8>(text)); }

DownloadErrorRecord GenericError(UText<UTF8> prefix, UText<UTF8> message) {
  DownloadErrorRecord error;
  error.kind = static_cast<std::uint32_t>(DownloadError::kGeneric);
  error.message = ConcatenateText(prefix, message);
  return error;
}

// The claims of the requesters that have a job that could start now, one place each, for the
// length of a pass (HoldLedger::Claim): a hold of no unit per requester, closed as its last job
// is admitted or when the pass ends.
class WaitingClaims {
 public:
  explicit WaitingClaims(HoldLedger& jobs) : jobs_(jobs) {}
  ~WaitingClaims() {
    for (const auto& [requester, claim] : claims_) {
      jobs_.Close(claim.hold);
    }
  }
  WaitingClaims(const WaitingClaims&) = delete;
  WaitingClaims& operator=(const WaitingClaims&) = delete;

  // One more job of the requester could start now.
  void Add(const ClientAddressKey& requester) {
    Claim& claim = claims_[requester];
    if (claim.hold == 0) {
      claim.hold = jobs_.Open(requester);
      jobs_.Claim(claim.hold, 1);
    }
    ++claim.jobs;
  }
  // The hold by which the requester claims (0: none).
  HoldLedger::HoldId HoldOf(const ClientAddressKey& requester) const {
    const auto found = claims_.find(requester);
    return found == claims_.end() ? 0 : found->second.hold;
  }
  // A job of the requester was admitted, or can no longer start in this pass: once none is left,
  // the requester claims nothing.
  void Ended(const ClientAddressKey& requester) {
    const auto found = claims_.find(requester);
    if (found != claims_.end() && --found->second.jobs == 0) {
      jobs_.Close(found->second.hold);
      claims_.erase(found);
    }
  }

 private:
  struct Claim {
    HoldLedger::HoldId hold = 0;
    std::size_t jobs = 0;
  };
  HoldLedger& jobs_;
  std::map<ClientAddressKey, Claim> claims_;
};

}  // namespace

ServiceDownloadManager::ServiceDownloadManager(DownloadSettingsProvider& settings,
                                               DownloadCache& cache,
                                               OutgoingNotificationQueue& notifications,
                                               const Event& stop, bool direct,
                                               const CharacterSetNames& characterSets,
                                               DownloadCollaborators collaborators)
    : settings_(settings),
      notifications_(notifications),
      stop_(stop),
      collaborators_(collaborators),
      direct_(direct),
      dial_(settings, characterSets),
      state_(settings.GetDownloadStateDatabasePath()),
      cache_(cache) {
  DeleteTreeIfPresent(settings_.GetActionURLsFolder());
}

ServiceDownloadManager::~ServiceDownloadManager() {
  interruptor_.RequestStop();
  threads_.JoinAll();
}

bool ServiceDownloadManager::IsStopping() const { return stop_.Wait(0); }

bool ServiceDownloadManager::StopHere() {
  if (!IsStopping()) {
    return false;
  }
  interruptor_.RequestStop();
  return true;
}

void ServiceDownloadManager::Start() {
  suspendedWaiting_ = false;
  InOneTransaction([this] {
    for (const DownloadRequestTarget& target : state_.GetSuspendedDownloads()) {
      QueueDownload(target, QueueMode::kRetryNow, kRelayItself);
    }
  });
  interruptor_.ClearStop();
}

void ServiceDownloadManager::Stop() {
  interruptor_.RequestStop();
  threads_.JoinAll();
  collaborators_.plugins.StopAll();
  InOneTransaction([this] {
    ProcessResults();
    RequeueGranted();
    queue_.ForEach([this](const ClientAddressKey&, const DownloadRequestTarget& target) {
      state_.SetSuspended(target);
    });
  });
}

std::vector<DownloadRequestTarget> ServiceDownloadManager::QueueForTest() {
  std::vector<DownloadRequestTarget> targets;
  queue_.ForEach([&targets](const ClientAddressKey&, const DownloadRequestTarget& target) {
    targets.push_back(target);
  });
  return targets;
}

void ServiceDownloadManager::DoWork() {
  using Step = void (ServiceDownloadManager::*)();
  static constexpr Step kSteps[] = {
      &ServiceDownloadManager::ProcessResetRequests,  &ServiceDownloadManager::DeleteObsoleteDownloads,
      &ServiceDownloadManager::ProcessNewRequests,    &ServiceDownloadManager::QueueRequestsThenAsk,
      &ServiceDownloadManager::QueueDueRetries,       &ServiceDownloadManager::StartQueuedDownloads,
      &ServiceDownloadManager::ProcessResults,        &ServiceDownloadManager::SayTransferFailures,
      &ServiceDownloadManager::ExpirePingTimes,       nullptr,
      &ServiceDownloadManager::ReloadWhitelist,
  };
  for (const Step step : kSteps) {
    if (StopHere()) {
      return;
    }
    if (step == nullptr) {
      collaborators_.importer.ImportFileBasedDownloadState();
    } else {
      (this->*step)();
    }
  }
}

void ServiceDownloadManager::RequestDownloads(const std::vector<DownloadRequestTarget>& targets,
                                              QueueMode mode, const ClientAddressKey& requester) {
  collaborators_.handOver.RequestDownloads(targets, mode, requester);
}

void ServiceDownloadManager::RequestReset(Event& done) {
  collaborators_.handOver.RequestReset(done);
}

void ServiceDownloadManager::DownloadSucceeded(
    const DownloadRequestTarget& target, const std::optional<OpenSSLHashValue>& transferDigest) {
  collaborators_.handOver.DownloadSucceeded(target, transferDigest);
}

void ServiceDownloadManager::DownloadFailed(const DownloadRequestTarget& target,
                                            const DownloadErrorRecord& error) {
  collaborators_.handOver.DownloadFailed(target, error);
}

void ServiceDownloadManager::DownloadSuspended(const DownloadRequestTarget& target) {
  collaborators_.handOver.DownloadSuspended(target);
}

// Step 1.
void ServiceDownloadManager::ProcessResetRequests() {
  const std::vector<Event*> taken = collaborators_.handOver.TakeResetRequests();
  if (taken.empty()) {
    return;
  }
  Stop();
  ClearAll();
  Start();
  for (Event* done : taken) {
    done->Set();
  }
}

void ServiceDownloadManager::ClearAll() {
  collaborators_.handOver.ClearAll([this] {
    inProgress_ = 0;
    state_.DeleteAll();
    RequeueGranted();
    queue_.Clear();
    leftOut_.Clear();
    turnsHad_.clear();
    for (const auto& [target, job] : running_) {
      jobs_.Close(job.hold);
    }
    running_.clear();
    activeKeys_.clear();
    awaitingWord_.clear();
    askOnce_.clear();
    DeleteTreeIfPresent(settings_.GetActiveDownloadsFolder());
  });
}

// Step 2.
void ServiceDownloadManager::DeleteObsoleteDownloads() {
  const Time cutoff = obsoleteCutoff_.load();
  if (cutoff == kNoTime) {
    return;
  }
  try {
    state_.DeleteUpdatedBefore(cutoff);
  } catch (...) {
    LogCriticalLine("Error deleting obsolete downloads: " +
                    DescribeCurrentException().Text().StdString());
  }
  // A cut-off set by the scheduler during the deletion stays for the next round.
  Time expected = cutoff;
  obsoleteCutoff_.compare_exchange_strong(expected, kNoTime);
}

template <class Work>
void ServiceDownloadManager::InOneTransaction(Work&& work) {
  SQLite::Transaction transaction(state_.Connection(), SQLite::kImmediateTransaction);
  work();
  transaction.Commit();
}

// Step 3.
void ServiceDownloadManager::ProcessNewRequests() {
  const DownloadHandOver::HeldRequests taken =
      collaborators_.handOver.TakeHeldRequests(kMostDownloadRequestTargets);
  // A relay without a parent fetches what it is asked itself.
  const bool fetchItself = direct_ || !collaborators_.upstream.HasParent();
  bool stopped = false;
  if (fetchItself && !taken.submitted.empty()) {
    InOneTransaction([&] {
      for (const auto& [target, requester] : taken.submitted) {
        if ((stopped = StopHere())) {
          return;
        }
        QueueDownload(target, QueueMode::kNormal, requester);
      }
    });
  }
  // Recorded as completed by their request: the children hear of them, unless the cache lost them
  // meanwhile.
  for (const auto& [target, requester] : taken.cached) {
    if (stopped || (stopped = StopHere())) {
      break;
    }
    if (IsDownloadAvailable(target, state_, cache_)) {
      BroadcastDownloadPing(target);
    } else {
      QueueDownload(target, QueueMode::kNormal, requester);
    }
  }
  if (fetchItself) {
    awaitingWord_.clear();
    askOnce_.clear();
    return;
  }
  if (stopped) {
    return;
  }
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  for (const auto& [target, requester] : taken.submitted) {
    if (awaitingWord_.size() < kMostAwaitingWord) {
      // Due at once: asked in the round's request, then after kFirstWordWait, twice as long...
      awaitingWord_[target] = AwaitingWord{requester, std::nullopt, now, kFirstWordWait / 2};
    } else if (askOnce_.size() < kMostDownloadRequestTargets) {
      askOnce_.emplace_back(target, requester);
    }
  }
}

// Step 4: the queue requests, then the asking, so that a word already handed over ends the asking
// first.
void ServiceDownloadManager::QueueRequestsThenAsk() {
  ProcessQueueRequests();
  if (!interruptor_.IsStopRequested()) {
    AskParent();
  }
}

void ServiceDownloadManager::AskParent() {
  // One request at a time: what is due waits for the one under way to end.
  if ((awaitingWord_.empty() && askOnce_.empty()) || collaborators_.upstream.IsAsking()) {
    return;
  }
  std::vector<DownloadRequestTarget> targets;
  std::vector<ClientAddressKey> requesters;
  for (auto& [target, requester] : askOnce_) {
    targets.push_back(std::move(target));
    requesters.push_back(requester);
  }
  askOnce_.clear();
  AskAgainForWord(CurrentClock().MonotonicMicroseconds(), targets, requesters);
  if (!targets.empty()) {
    collaborators_.upstream.RequestFromParent(targets, requesters, threads_, interruptor_);
  }
}

void ServiceDownloadManager::AskAgainForWord(std::int64_t now,
                                             std::vector<DownloadRequestTarget>& targets,
                                             std::vector<ClientAddressKey>& requesters) {
  const std::int64_t retryInterval = settings_.GetRetryInterval();
  for (auto entry = awaitingWord_.begin();
       entry != awaitingWord_.end() && targets.size() < kMostDownloadRequestTargets;) {
    AwaitingWord& waiting = entry->second;
    if (waiting.next > now) {
      ++entry;
      continue;
    }
    const std::optional<DownloadStateRecord> row = state_.GetState(entry->first);
    // Once the retry interval passed without word, a miss fetches it here (MayQueue).
    if (!row.has_value() || row->status != DownloadStateStatus::kRequestSubmitted ||
        (waiting.asked.has_value() && now - *waiting.asked >= retryInterval)) {
      entry = awaitingWord_.erase(entry);
      continue;
    }
    waiting.asked = waiting.asked.value_or(now);
    targets.push_back(entry->first);
    requesters.push_back(waiting.requester);
    waiting.wait = std::min(2 * waiting.wait, kLongestWordWait);
    waiting.next = now + waiting.wait;
    ++entry;
  }
}

void ServiceDownloadManager::ProcessQueueRequests() {
  const std::map<QueueRequest, ClientAddressKey> taken =
      collaborators_.handOver.TakeQueueRequests(kMostDownloadRequestTargets);
  if (taken.empty()) {
    return;
  }
  InOneTransaction([&] {
    for (const auto& [request, requester] : taken) {
      if (StopHere()) {
        return;
      }
      // The parent's word (its answer or ping) or its failure to name the target: it is asked no
      // more, whether the queue takes it or leaves its row to be asked again.
      if (request.second == QueueMode::kRetryNow) {
        awaitingWord_.erase(request.first);
      }
      state_.ResetRetryCount(request.first);
      QueueDownload(request.first, request.second, requester);
    }
  });
}

// Step 5.
void ServiceDownloadManager::QueueDueRetries() {
  // What was left out at the bound first, in its network's turn; then due retries, then the
  // downloads suspended that no network waits for, take the room left only.
  RequeueLeftOut();
  if (queue_.Size() >= kMostQueuedDownloads) {
    return;
  }
  const std::vector<DownloadRequestTarget> due =
      state_.GetDueDownloads(settings_.GetRetryLimit(), settings_.GetRetryInterval(),
                             kMostQueuedDownloads - queue_.Size());
  for (const DownloadRequestTarget& target : due) {
    if (StopHere()) {
      return;
    }
    state_.IncrementRetryCount(target);
    QueueDownload(target, QueueMode::kNormal, kRelayItself);
  }
  if (!suspendedWaiting_ || !leftOut_.Empty() || queue_.Size() >= kMostQueuedDownloads) {
    return;
  }
  const std::size_t room = kMostQueuedDownloads - queue_.Size();
  const std::vector<DownloadRequestTarget> suspended = state_.GetSuspendedDownloads(room);
  suspendedWaiting_ = suspended.size() == room;
  InOneTransaction([&] {
    for (const DownloadRequestTarget& target : suspended) {
      if (StopHere()) {
        return;
      }
      QueueDownload(target, QueueMode::kRetryNow, kRelayItself);
    }
  });
}

bool ServiceDownloadManager::MayQueue(const DownloadRequestTarget& target, QueueMode mode,
                                      const std::optional<DownloadStateRecord>& record) const {
  if (!record.has_value()) {
    return true;
  }
  switch (record->status) {
    case DownloadStateStatus::kNew:
    case DownloadStateStatus::kSuspended:
      return true;
    case DownloadStateStatus::kRequestSubmitted:
      // Asked of the parent, which gets it: fetched once the parent has it (its answer or ping),
      // or once the retry interval passed without it, so that a child's miss meanwhile neither
      // fetches it from the origin beside the parent nor reaches the parent before the request.
      // A parent that did not answer the last request gets nothing: a miss is fetched at once.
      return direct_ || mode == QueueMode::kRetryNow ||
             !collaborators_.upstream.IsParentAnswering() ||
             IsRetryDue(record->lastUpdate, settings_.GetRetryInterval());
    case DownloadStateStatus::kCompleted:
      return !target.IsURLRequest();
    case DownloadStateStatus::kFailed:
      return mode == QueueMode::kRetryNow ||
             IsRetryDue(record->lastUpdate, settings_.GetRetryInterval());
    case DownloadStateStatus::kDownloading:
    case DownloadStateStatus::kQueued:
      return false;
  }
  return false;
}

bool ServiceDownloadManager::QueueDownload(const DownloadRequestTarget& target, QueueMode mode,
                                           const ClientAddressKey& requester) {
  const Queued queued = TryQueue(target, mode, requester);
  if (queued == Queued::kNoRoom) {
    LeaveOut(target, mode, requester);
  }
  return queued == Queued::kQueued;
}

ServiceDownloadManager::Queued ServiceDownloadManager::TryQueue(const DownloadRequestTarget& target,
                                                                QueueMode mode,
                                                                const ClientAddressKey& requester) {
  const std::optional<DownloadStateRecord> record = state_.GetState(target);
  if (!MayQueue(target, mode, record) ||
      (!record.has_value() && IsOutsideHeldList(target, state_))) {
    return Queued::kNotAllowed;
  }
  if (!MakeRoomFor(requester)) {
    return Queued::kNoRoom;
  }
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage line(kDebugChannel);
    line << "Queueing download";
    if (record.has_value() && record->retryCount != 0) {
      line << " (retry #" << record->retryCount << ")";
    }
    line << ": {" << FormatDownloadRequestTarget(target).Text() << "}";
  }
  state_.SetQueued(target);
  awaitingWord_.erase(target);
  queue_.Add(requester, target);
  return Queued::kQueued;
}

void ServiceDownloadManager::LeaveOut(const DownloadRequestTarget& target, QueueMode mode,
                                      const ClientAddressKey& requester) {
  // Bounded as the queue is: the network that holds the most left out gives its newest (which
  // waits, as before, for the retry interval or the rounds that find room); else this one is not
  // kept.
  if (leftOut_.Size() >= kMostQueuedDownloads && !leftOut_.TakeNewestForFewer(requester)) {
    return;
  }
  leftOut_.Add(requester, LeftOut{target, mode});
}

void ServiceDownloadManager::RequeueLeftOut() {
  if (leftOut_.Empty()) {
    return;
  }
  // In turns by network, a step of the round at most; a network the full queue refuses is asked
  // no more in this round, its downloads set aside and put back in their order.
  std::set<AddressNetworks::Network> refused;
  std::vector<std::pair<ClientAddressKey, LeftOut>> aside;
  InOneTransaction([&] {
    for (std::size_t looked = 0; looked < kMostDownloadRequestTargets && !StopHere(); ++looked) {
      std::optional<std::pair<ClientAddressKey, LeftOut>> next = leftOut_.Take();
      if (!next.has_value()) {
        return;
      }
      const AddressNetworks::Network network = AddressNetworks::WidestOf(next->first);
      if (refused.contains(network) ||
          TryQueue(next->second.target, next->second.mode, next->first) == Queued::kNoRoom) {
        refused.insert(network);
        aside.push_back(std::move(*next));
      }
    }
  });
  for (auto left = aside.rbegin(); left != aside.rend(); ++left) {
    leftOut_.PutBack(left->first, std::move(left->second));
  }
}

bool ServiceDownloadManager::MakeRoomFor(const ClientAddressKey& requester) {
  if (queue_.Size() < kMostQueuedDownloads) {
    queueFullSaid_ = queueFullSaid_ && queue_.Size() >= kMostQueuedDownloads / 2;
    return true;
  }
  suspendedWaiting_ = true;
  std::optional<std::pair<ClientAddressKey, DownloadRequestTarget>> given =
      queue_.TakeNewestForFewer(requester);
  if (!queueFullSaid_) {
    queueFullSaid_ = true;
    LogCriticalLine("The download queue holds its most, " + std::to_string(kMostQueuedDownloads) +
                    " downloads: each network waiting with fewer takes the place of the newest of "
                    "the network with the most, which is suspended");
  }
  if (!given.has_value()) {
    return false;
  }
  state_.SetSuspended(given->second);
  LogDebug("Download suspended for a network with fewer waiting: {" + TargetText(given->second) +
           "} of " + AddressNetworks::WidestText(given->first));
  LeaveOut(given->second, QueueMode::kRetryNow, given->first);
  return true;
}

// Step 6.
void ServiceDownloadManager::StartQueuedDownloads() {
  using Look = NetworkTurns<DownloadRequestTarget>::Look;
  const std::uint32_t limit = settings_.GetMaxDownloadJobs();
  threads_.ReapFinished();
  StartGranted(limit);
  const bool roomAtStart = inProgress_ < limit;
  JudgeTransfers();
  // Every waiting job once, in turns, in one look at the queue: first the jobs that could start
  // now claim their places (each until it is admitted, or a job admitted before it leaves it
  // unable to start in this pass) and set the turn by the networks they wait for; then those of
  // requesters that had no turn since their last job are asked, then the others, whose admission
  // moves the turns past them.
  const std::set<ClientAddressKey> hadTurns = turnsHad_;
  WaitingClaims claims(jobs_);
  std::vector<const ClientAddressKey*> claiming(queue_.Size(), nullptr);
  std::map<std::string, std::vector<std::size_t>> claimingByKey;
  std::set<AddressNetworks::Network> networks;
  std::optional<std::int64_t> turn;
  // The requesters the ledger refused in this pass: asked once a pass, not once a job, so that
  // one waiting with many jobs is not asked again and again as the pass goes on and the running
  // jobs' turns come due, and so takes no more turns than one waiting with one.
  std::set<ClientAddressKey> refused;
  std::vector<std::pair<ClientAddressKey, DownloadRequestTarget>> takenBack;
  bool stopped = false;
  const auto ended = [&](std::size_t position) {
    if (claiming[position] != nullptr) {
      claims.Ended(*claiming[position]);
      claiming[position] = nullptr;
    }
  };
  queue_.LookInTurns(3, [&](std::size_t sweep, std::size_t position,
                            const ClientAddressKey& requester, DownloadRequestTarget& target) {
    if (sweep == 0) {
      if (!ConflictsWithActiveDownload(target)) {
        claiming[position] = &requester;
        claims.Add(requester);
        networks.insert(AddressNetworks::WidestOf(requester));
        for (std::string& key : ConflictKeys(target)) {
          claimingByKey[std::move(key)].push_back(position);
        }
      }
      return Look::kStays;
    }
    if (hadTurns.contains(requester) != (sweep == 2)) {
      return Look::kStays;
    }
    if (!turn.has_value()) {
      turn = TurnLength(limit, networks.size());
      // Judged at least once a turn, so that the turns take no transfer that moves before those
      // that crawl are known.
      crawlWindow_ = std::min(kCrawlWindow, *turn);
    }
    stopped = stopped || StopHere();
    // A requester whose job was taken back in this pass had its turn: none of its others now.
    const bool mayAsk = !stopped && !interruptor_.IsStopRequested() &&
                        !refused.contains(requester) &&
                        (sweep == 2 || !turnsHad_.contains(requester)) &&
                        !ConflictsWithActiveDownload(target);
    const std::vector<std::string> keys = ConflictKeys(target);
    if (!mayAsk ||
        !AdmitJob(target, requester, limit, claims.HoldOf(requester), *turn, takenBack)) {
      if (mayAsk) {
        refused.insert(requester);
      }
      return Look::kStays;
    }
    // It claims no more, nor do the others of its URL or digests.
    ended(position);
    for (const std::string& key : keys) {
      for (const std::size_t other : claimingByKey[key]) {
        ended(other);
      }
    }
    return sweep == 2 ? Look::kTakenInTurn : Look::kTaken;
  });
  for (auto job = takenBack.rbegin(); job != takenBack.rend(); ++job) {
    RequeueTakenBack(job->second, job->first);
  }
  // A turn had is remembered while the requester waits, or its job taken back has yet to end.
  std::set<ClientAddressKey> waiting;
  queue_.ForEach([&waiting](const ClientAddressKey& requester, const DownloadRequestTarget&) {
    waiting.insert(requester);
  });
  for (const auto& [target, job] : running_) {
    if (jobs_.WasTakenBack(job.hold)) {
      waiting.insert(job.requester);
    }
  }
  std::erase_if(turnsHad_, [&waiting](const ClientAddressKey& requester) {
    return !waiting.contains(requester);
  });
  if (!stopped && roomAtStart) {
    collaborators_.plugins.StartBatch();
  }
}

void ServiceDownloadManager::JudgeTransfers() {
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  crawling_.clear();
  for (auto& [target, job] : running_) {
    if (!job.stop || jobs_.WasTakenBack(job.hold)) {
      continue;
    }
    if (now - job.windowBegan >= crawlWindow_) {
      const std::uint64_t received = job.stop->Received();
      const std::uint64_t moved = received - job.windowReceived;
      job.rate = moved * static_cast<std::uint64_t>(kMicrosecondsPerSecond) /
                 static_cast<std::uint64_t>(now - job.windowBegan);
      job.windowBegan = now;
      job.windowReceived = received;
    }
    const bool crawls = job.rate.has_value() && *job.rate < kLeastJobBytesPerSecond;
    // A body a take-back would begin again from byte 0 keeps its job at its turn while it moves
    // (unjudged yet, or above the least rate), for the time it still needs up to another turn.
    const bool keep = job.stop->RangeIgnored() && !crawls &&
                      (!job.rate.has_value() ||
                       job.stop->Left() / *job.rate <=
                           static_cast<std::uint64_t>(kJobTurn / kMicrosecondsPerSecond));
    if (keep != job.kept) {
      jobs_.Close(job.hold);
      job.hold = keep ? jobs_.OpenKept(job.requester) : jobs_.Open(job.requester);
      jobs_.AddFixed(job.hold, 1);
      job.kept = keep;
    }
    if (crawls) {
      crawling_.push_back(target);
    }
  }
  // The slowest first, then the one that ran longest.
  std::sort(crawling_.begin(), crawling_.end(),
            [this](const DownloadRequestTarget& a, const DownloadRequestTarget& b) {
              const RunningJob& first = running_.at(a);
              const RunningJob& second = running_.at(b);
              return std::pair(*first.rate, first.started) <
                     std::pair(*second.rate, second.started);
            });
}

HoldLedger::HoldId ServiceDownloadManager::TakeCrawlerFor(const ClientAddressKey& requester) {
  const AddressNetworks::Network own = AddressNetworks::WidestOf(requester);
  const std::uint64_t held = jobs_.HeldIn(own);
  for (auto crawler = crawling_.begin(); crawler != crawling_.end(); ++crawler) {
    const RunningJob& job = running_.at(*crawler);
    const AddressNetworks::Network network = AddressNetworks::WidestOf(job.requester);
    if (!(network == own) && held < jobs_.HeldIn(network) && !jobs_.WasTakenBack(job.hold)) {
      const HoldLedger::HoldId hold = job.hold;
      crawling_.erase(crawler);
      return hold;
    }
  }
  return 0;
}

void ServiceDownloadManager::StartGranted(std::uint32_t limit) {
  for (auto job = granted_.begin(); job != granted_.end();) {
    if (StopHere() || interruptor_.IsStopRequested()) {
      return;
    }
    // Into the place the job taken back for it freed, once that one's result was handled.
    if ((job->place.has_value() && running_.contains(*job->place)) || inProgress_ >= limit) {
      ++job;
      continue;
    }
    const GrantedJob started = std::move(*job);
    job = granted_.erase(job);
    // Its turn begins as it starts, not as it was admitted: a job that waited for its place as
    // long as a short turn would else be taken back for the next as soon as it started, turn
    // after turn, and never run.
    jobs_.Close(started.hold);
    StartDownload(started.target, false, started.requester, 0);
  }
}

std::int64_t ServiceDownloadManager::TurnLength(std::uint32_t jobs, std::size_t networks) noexcept {
  if (networks <= jobs) {
    return kJobTurn;
  }
  return std::max(kLeastJobTurn, kJobTurn * static_cast<std::int64_t>(jobs) /
                                     static_cast<std::int64_t>(networks));
}

bool ServiceDownloadManager::AdmitJob(
    DownloadRequestTarget& target, const ClientAddressKey& requester, std::uint32_t limit,
    HoldLedger::HoldId waiting, std::int64_t turn,
    std::vector<std::pair<ClientAddressKey, DownloadRequestTarget>>& takenBack) {
  // A free place, or the max-min rule; else a transfer that crawls gives its job before any
  // that moves; else a turn.
  HoldLedger::Plan plan =
      jobs_.Judge(requester, 1, limit, HoldLedger::Admission::kNow, waiting);
  std::vector<HoldLedger::HoldId> victims;
  // Reserved first: the telling below may not fail, or a job taken back would run on unseen.
  victims.reserve(std::max<std::size_t>(plan.victims.size(), 1));
  const HoldLedger::HoldId crawler =
      plan.admitted && plan.victims.empty() ? 0 : TakeCrawlerFor(requester);
  if (crawler != 0) {
    jobs_.TakeBack(crawler);
    victims.push_back(crawler);
  } else {
    if (!plan.admitted) {
      plan = jobs_.Judge(requester, 1, limit, HoldLedger::Admission::kTakingTurns, waiting, turn);
      victims.reserve(plan.victims.size());
    }
    if (!jobs_.Carry(plan, [&victims](HoldLedger::HoldId victim, std::uint64_t) noexcept {
          victims.push_back(victim);
        })) {
      return false;
    }
  }
  std::optional<DownloadRequestTarget> place;
  for (const HoldLedger::HoldId victim : victims) {
    // The requester of the job taken back had its turn from now: until its job is back in the
    // queue and after, its other jobs wait their turn behind the others', not among the jobs of
    // those that had none.
    turnsHad_.insert(jobs_.AddressOf(victim));
    const auto running = std::find_if(running_.begin(), running_.end(), [victim](const auto& job) {
      return job.second.hold == victim;
    });
    if (running != running_.end()) {
      // Its result queues it again (ProcessResult); a plug-in's, a kept hold, is never a victim.
      if (running->second.stop) {
        running->second.stop->RequestStop();
      }
      place = running->first;
      continue;
    }
    const auto granted =
        std::find_if(granted_.begin(), granted_.end(),
                     [victim](const GrantedJob& job) { return job.hold == victim; });
    if (granted != granted_.end()) {
      // Taken back before it started: its place passes on, its hold goes at once, and it goes
      // back to the queue once the pass is over.
      GrantedJob job = std::move(*granted);
      granted_.erase(granted);
      jobs_.Close(victim);
      UnmarkActive(job.target);
      place = std::move(job.place);
      takenBack.emplace_back(job.requester, std::move(job.target));
    }
  }
  const HoldLedger::HoldId hold = jobs_.Open(requester);
  jobs_.AddFixed(hold, 1);
  turnsHad_.erase(requester);
  if (victims.empty() && inProgress_ < limit) {
    StartDownload(target, false, requester, hold);
  } else {
    // Its URL and digests count as active from now, so that no other job of them is admitted.
    MarkActive(target);
    granted_.push_back(GrantedJob{std::move(target), requester, hold, std::move(place)});
  }
  return true;
}

void ServiceDownloadManager::RequeueTakenBack(const DownloadRequestTarget& target,
                                              const ClientAddressKey& requester) {
  queue_.PutBack(requester, target);
}

void ServiceDownloadManager::RequeueGranted() {
  while (!granted_.empty()) {
    GrantedJob& job = granted_.back();
    UnmarkActive(job.target);
    jobs_.Close(job.hold);
    queue_.PutBack(job.requester, std::move(job.target));
    granted_.pop_back();
  }
}

bool ServiceDownloadManager::ConflictsWithActiveDownload(
    const DownloadRequestTarget& target) const {
  const std::vector<std::string> keys = ConflictKeys(target);
  return std::any_of(keys.begin(), keys.end(),
                     [this](const std::string& key) { return activeKeys_.contains(key); });
}

void ServiceDownloadManager::StartDownload(const DownloadRequestTarget& target, bool withoutPlugin,
                                           const ClientAddressKey& requester,
                                           HoldLedger::HoldId hold) {
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Starting download: {" << FormatDownloadRequestTarget(target).Text()
                              << "}";
  }
  bool started = false;
  try {
    CreateDirectoryChain(settings_.GetDownloadCacheFolder());
    if (IsDownloadAvailable(target, state_, cache_)) {
      LogDebug("Download is already cached on disk.");
      state_.SetCompleted(target);
      BroadcastDownloadPing(target);
      UnmarkActive(target);
      jobs_.Close(hold);
      return;
    }
    const OwnURLUse ownURL = dial_.OwnURLUseOf(target, state_);
    if (direct_ && ownURL == OwnURLUse::kRefused) {
      dial_.SayRefused(target);
      state_.SetFailed(
          target,
          DownloadErrorRecord{static_cast<std::uint32_t>(DownloadError::kDownloadWhitelistFailure),
                              CopiedUString<UTF8>(kDownloadWhitelistFailureMessage)});
      UnmarkActive(target);
      jobs_.Close(hold);
      return;
    }
    const FileLocation file = settings_.GetDownloadFileName(target);
    // A plug-in's file is trusted only through a requested digest, so a target without one is
    // always fetched by the relay itself.
    const bool hasDigest =
        std::any_of(target.Hashes().begin(), target.Hashes().end(),
                    [](const OpenSSLHashValue& hash) { return !hash.IsEmpty(); });
    if (hold == 0) {
      hold = jobs_.Open(requester);
      jobs_.AddFixed(hold, 1);
    }
    RunningJob& job = running_[target];
    const std::int64_t now = CurrentClock().MonotonicMicroseconds();
    job = RunningJob{};
    job.requester = requester;
    job.hold = hold;
    job.started = now;
    job.windowBegan = now;
    if (target.IsURLRequest() || withoutPlugin || ownURL == OwnURLUse::kRefused || !hasDigest ||
        !collaborators_.plugins.HasPluginFor(target.URL()->Text())) {
      job.stop = std::make_shared<DownloadJobStop>(interruptor_);
      collaborators_.downloader.Download(target, file, threads_, job.stop, ownURL);
    } else {
      // A plug-in's job cannot be stopped: its place is a kept hold, never taken back.
      jobs_.Close(hold);
      job.hold = hold = jobs_.OpenKept(requester);
      jobs_.AddFixed(hold, 1);
      collaborators_.plugins.AddToBatch(target, file);
      pluginTargets_.insert(target);
    }
    started = true;
    ++inProgress_;
    state_.SetDownloading(target);
    MarkActive(target);
  } catch (...) {
    state_.SetFailed(target, GenericError("Error starting download: ",
                                          DescribeCurrentException().Text()));
  }
  if (!started) {
    UnmarkActive(target);
    running_.erase(target);
    jobs_.Close(hold);
  }
}

void ServiceDownloadManager::MarkActive(const DownloadRequestTarget& target) {
  for (std::string& key : ConflictKeys(target)) {
    activeKeys_.insert(std::move(key));
  }
}

void ServiceDownloadManager::UnmarkActive(const DownloadRequestTarget& target) {
  for (const std::string& key : ConflictKeys(target)) {
    activeKeys_.erase(key);
  }
}

// Step 7. Each record is handled whole inside its own guard, so one that cannot even be read
// never strands the others, and the in-progress count always drops by the records taken.
void ServiceDownloadManager::ProcessResults() {
  const std::vector<CompletedDownload> taken = collaborators_.handOver.TakeCompleted();
  for (const CompletedDownload& record : taken) {
    try {
      ProcessResult(record);
    } catch (...) {
      LogCriticalLine("Error processing completed download: " +
                      DescribeCurrentException().Text().StdString());
      pluginTargets_.erase(record.target);
      pluginErrors_.erase(record.target);
    }
  }
  VYD_REQUIRE(inProgress_ >= taken.size());
  inProgress_ -= static_cast<std::uint32_t>(taken.size());
}

void ServiceDownloadManager::ProcessResult(const CompletedDownload& record) {
  const DownloadRequestTarget& target = record.target;
  UnmarkActive(target);
  ClientAddressKey requester = kRelayItself;
  bool takenBack = false;
  if (const auto job = running_.find(target); job != running_.end()) {
    requester = job->second.requester;
    takenBack = jobs_.WasTakenBack(job->second.hold);
    jobs_.Close(job->second.hold);
    running_.erase(job);
  }
  const FileLocation file = settings_.GetDownloadFileName(target);
  const std::optional<DownloadStateRecord> row = state_.GetState(target);
  if (!row.has_value()) {
    // The obsolete clean-up deleted the row while the download ran.
    RemoveQuietly(file);
  } else {
    try {
      // A transfer taken back ends as its stop cuts it: a failure then is the stop's (the stop
      // aborts the attempt under way), and the job waits for its turn as a suspended one does.
      const DownloadOutcome outcome = takenBack && record.outcome == DownloadOutcome::kFailed
                                          ? DownloadOutcome::kSuspended
                                          : record.outcome;
      switch (outcome) {
        case DownloadOutcome::kFailed:
          if (record.error.kind ==
              static_cast<std::uint32_t>(DownloadError::kDownloadWhitelistFailure)) {
            dial_.SayRefused(target);
          }
          HandlePluginFailure(target, record.error, requester);
          break;
        case DownloadOutcome::kSucceeded:
          ProcessSuccessfulDownload(target, record.transferDigest, file, requester);
          break;
        case DownloadOutcome::kSuspended:
          // Taken back for another requester's job: it waits for its turn again, and resumes its
          // progress file; at a stop it waits for the next start.
          state_.SetSuspended(target);
          if (takenBack && !interruptor_.IsStopRequested()) {
            state_.SetQueued(target);
            RequeueTakenBack(target, requester);
          }
          break;
      }
    } catch (...) {
      state_.SetFailed(target, GenericError("Error processing completed download: ",
                                            DescribeCurrentException().Text()));
    }
  }
  pluginTargets_.erase(target);
  if (!row.has_value() || record.outcome != DownloadOutcome::kFailed) {
    pluginErrors_.erase(target);
  }
}

void ServiceDownloadManager::HandlePluginFailure(const DownloadRequestTarget& target,
                                                 const DownloadErrorRecord& error,
                                                 const ClientAddressKey& requester) {
  if (pluginTargets_.count(target) != 0) {
    if (!IsStopping()) {
      LogDebug("Plugin download failed: " + TargetText(target) + "\r\nReason: " +
               error.message.Text().StdString() + "\r\nAttempting download without plugin");
      pluginErrors_[target] = error;
      StartDownload(target, true, requester, 0);
      return;
    }
    interruptor_.RequestStop();
  }
  const auto kept = pluginErrors_.find(target);
  state_.SetFailed(target, kept != pluginErrors_.end() ? kept->second : error);
  pluginErrors_.erase(target);
}

void ServiceDownloadManager::ProcessSuccessfulDownload(
    const DownloadRequestTarget& target, const std::optional<OpenSSLHashValue>& transferDigest,
    const FileLocation& file, const ClientAddressKey& requester) {
  LogDebug("Processing successful download: {" + TargetText(target) + "}");
  if (target.IsURLRequest()) {
    ProcessActionDownloadList(target, file, requester);
  } else {
    VerifyAndMoveToCache(target, file, state_, cache_, transferDigest);
    state_.SetCompleted(target);
  }
  RemoveQuietly(file);
  BroadcastDownloadPing(target);
}

void ServiceDownloadManager::ProcessActionDownloadList(const DownloadRequestTarget& target,
                                                       const FileLocation& file,
                                                       const ClientAddressKey& requester) {
  DownloadRequestFileMaker maker;
  SendFileLinesToReceiver(file, maker);
  const DownloadRequestFile& list = *maker.Result();
  ForgetActionRequests(list.actionID);
  if (!list.flag) {
    // The parent has no list for the action yet: retried under the normal rules instead of
    // staying DOWNLOADING until a restart.
    state_.SetFailed(target, GenericError("Download list of action ",
                                          UText<UTF8>(std::to_string(list.actionID) +
                                                      " is not ready")));
    return;
  }
  state_.ReplaceActionDownloads(list.actionID, list.targets);
  state_.SetCompleted(DownloadRequestTarget::URLRequest(list.actionID));
  for (const DownloadRequestTarget& listed : list.targets) {
    QueueDownload(listed, QueueMode::kNormal, requester);
  }
}

void ServiceDownloadManager::ForgetActionRequests(std::uint32_t actionID) {
  const auto ofAction = [actionID](const DownloadRequestTarget& target) {
    return target.ActionID() == actionID;
  };
  queue_.EraseIf([&ofAction](const ClientAddressKey&, const DownloadRequestTarget& target) {
    return ofAction(target);
  });
  leftOut_.EraseIf(
      [&ofAction](const ClientAddressKey&, const LeftOut& left) { return ofAction(left.target); });
  std::erase_if(granted_, [&](const GrantedJob& job) {
    if (!ofAction(job.target)) {
      return false;
    }
    UnmarkActive(job.target);
    jobs_.Close(job.hold);
    return true;
  });
  collaborators_.handOver.ForgetAction(actionID);
}

bool ServiceDownloadManager::IsPingDue(Time time) {
  const Time now = CurrentTime();
  return time > now || now - time >= kPingInterval;
}

void ServiceDownloadManager::BroadcastDownloadPing(const DownloadRequestTarget& target) {
  if (StopHere()) {
    return;
  }
  try {
    if (target.IsDynamic()) {
      const OpenSSLHashValue& digest = target.Hashes().front();
      const auto key = DigestKey(digest);
      const auto found = digestPingTimes_.find(key);
      if (found == digestPingTimes_.end() || IsPingDue(found->second)) {
        digestPingTimes_[key] = CurrentTime();
        notifications_.NotifyDynamicDownload(digest);
      }
    } else if (IsActionAvailable(*target.ActionID(), state_, cache_)) {
      const std::uint32_t actionID = *target.ActionID();
      const auto found = actionPingTimes_.find(actionID);
      if (found == actionPingTimes_.end() || IsPingDue(found->second)) {
        actionPingTimes_[actionID] = CurrentTime();
        notifications_.NotifyDownloadAvailable(actionID);
      }
    }
  } catch (...) {
    LogCriticalLine("Error broadcasting download ping: " +
                    DescribeCurrentException().Text().StdString());
  }
}

// Step 8.
void ServiceDownloadManager::SayTransferFailures() {
  collaborators_.downloader.SayRoundFailures();
}

// Step 9.
void ServiceDownloadManager::ExpirePingTimes() {
  std::erase_if(actionPingTimes_, [](const auto& entry) { return IsPingDue(entry.second); });
  std::erase_if(digestPingTimes_, [](const auto& entry) { return IsPingDue(entry.second); });
}

// Step 11.
void ServiceDownloadManager::ReloadWhitelist() {
  if (dial_.Reload()) {
    collaborators_.handOver.RequestDownloads(
        state_.GetFailedDownloads(
            static_cast<std::uint32_t>(DownloadError::kDownloadWhitelistFailure),
            kMostDownloadRequestTargets),
        QueueMode::kRetryNow, kRelayItself);
  }
}
