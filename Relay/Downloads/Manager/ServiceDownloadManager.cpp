/*
 * Runs the relay's download round: DoWork takes what was handed over, queues it, starts jobs and
 * works through their results, step by step. The rows in state_ carry a target's progress from
 * step to step and across restarts, while queue_, jobs_ and asks_ hold in memory what waits, runs
 * or is asked of the parent. The public request and result methods only pass their arguments to
 * the hand-over, from which a later step takes them. After Stop, Start must run before work goes
 * on, since Stop leaves the interruptor set and the waiting targets suspended.
 */
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"

#include <algorithm>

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
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Files/TreeOperations.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Relay/Downloads/Manager/DownloadPlugins.h"
#include "Relay/Downloads/Manager/DownloadStateImport.h"

namespace {

// Ten minutes: the least time between two pings for the same action or the same digest.
constexpr Time kPingInterval = 600 * kMicrosecondsPerSecond;

// The algorithm is part of the key, so equal bytes from two algorithms count as two digests.
std::pair<std::int32_t, std::string> DigestKey(const OpenSSLHashValue& digest) {
  return {digest.AlgorithmNID(), digest.Bytes().StdString()};
}

std::string TargetText(const DownloadRequestTarget& target) {
  return FormatDownloadRequestTarget(target).Text().StdString();
}

void LogDebug(const std::string& text) { LogLine(kDebugChannel, UText<UTF8>(text)); }
void LogCriticalLine(const std::string& text) { LogLine(kCriticalChannel, UText<UTF8>(text)); }

// The generic kind also keeps these failures out of ReloadWhitelist, which asks for rows of the
// whitelist kind only; they come back through the ordinary retries.
DownloadErrorRecord GenericError(UText<UTF8> prefix, UText<UTF8> message) {
  DownloadErrorRecord error;
  error.kind = static_cast<std::uint32_t>(DownloadError::kGeneric);
  error.message = ConcatenateText(prefix, message);
  return error;
}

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
      cache_(cache),
      asks_(collaborators.upstream, state_, settings) {
  DeleteTreeIfPresent(settings_.GetActionURLsFolder());
}

// The stop is requested before the join so that running transfers are told to end instead of being
// waited for in full. Unlike Stop, this records nothing in the state.
ServiceDownloadManager::~ServiceDownloadManager() {
  interruptor_.RequestStop();
  threads_.JoinAll();
}

// A wait of zero only looks at the event and does not block the round.
bool ServiceDownloadManager::IsStopping() const { return stop_.Wait(0); }

// Passes the outer stop event on to the interruptor, so that the first step to notice the stop
// also stops the transfers running on the threads. Later code can then ask the interruptor alone.
bool ServiceDownloadManager::StopHere() {
  if (!IsStopping()) {
    return false;
  }
  interruptor_.RequestStop();
  return true;
}

void ServiceDownloadManager::Start() {
  // All suspended rows are read below, without a bound, so none are left in the database for
  // QueueDueRetries to fetch later.
  queue_.SetSuspendedWaiting(false);
  queue_.NewRound();
  InOneTransaction([this] {
    for (const DownloadRequestTarget& target : state_.GetSuspendedDownloads()) {
      QueueDownload(target, QueueMode::kRetryNow, kRelayItself);
    }
  });
  // Stop left the interruptor set; without this, transfers started later would find a stop already
  // requested.
  interruptor_.ClearStop();
}

// The order matters: once the threads are joined and the plug-ins stopped, ProcessResults can take
// the results they handed over. Granted jobs that have not started then go back to the queue, so
// that the loop over the waiting targets suspends them too. Start finds them all again by their
// SUSPENDED rows.
void ServiceDownloadManager::Stop() {
  interruptor_.RequestStop();
  threads_.JoinAll();
  collaborators_.plugins.StopAll();
  InOneTransaction([this] {
    ProcessResults();
    jobs_.GiveBackGranted(queue_);
    queue_.Waiting().ForEach([this](const ClientAddressKey&, const WaitingDownload& waiting) {
      state_.SetSuspended(waiting.target);
    });
  });
}

std::vector<DownloadRequestTarget> ServiceDownloadManager::QueueForTest() {
  std::vector<DownloadRequestTarget> targets;
  queue_.Waiting().ForEach([&targets](const ClientAddressKey&, const WaitingDownload& waiting) {
    targets.push_back(waiting.target);
  });
  return targets;
}

void ServiceDownloadManager::DoWork() {
  using Step = void (ServiceDownloadManager::*)();
  // The steps run in this order in each round, with a look at the stop before each. Resets come
  // first so that the rest works on the cleared state, and results come after the starts. The null
  // entry stands for the import, which belongs to a collaborator and so has no member pointer of
  // this class.
  static constexpr Step kSteps[] = {
      &ServiceDownloadManager::ProcessResetRequests,  &ServiceDownloadManager::DeleteObsoleteDownloads,
      &ServiceDownloadManager::ProcessNewRequests,    &ServiceDownloadManager::QueueRequestsThenAsk,
      &ServiceDownloadManager::QueueDueRetries,       &ServiceDownloadManager::StartQueuedDownloads,
      &ServiceDownloadManager::ProcessResults,        &ServiceDownloadManager::SayTransferFailures,
      &ServiceDownloadManager::ExpirePingTimes,       nullptr,
      &ServiceDownloadManager::ReloadWhitelist,
  };
  queue_.NewRound();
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

// Nothing is queued here: ProcessQueueRequests takes the request in a round and applies the
// queueing rules then.
void ServiceDownloadManager::RequestDownloads(const std::vector<DownloadRequestTarget>& targets,
                                              QueueMode mode, const ClientAddressKey& requester) {
  collaborators_.handOver.RequestDownloads(targets, mode, requester);
}

// The event is set only after the reset has been carried out by a round, so it must live until
// then.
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
  // Transfers must have ended before the active downloads folder and the rows are deleted, or they
  // would go on writing files and handing over results for targets already forgotten. One reset
  // serves all the requests taken, and their events are set only after Start, when the relay is
  // ready again.
  Stop();
  ClearAll();
  Start();
  for (Event* done : taken) {
    done->Set();
  }
}

void ServiceDownloadManager::ClearAll() {
  collaborators_.handOver.ClearAll([this] {
    state_.DeleteAll();
    jobs_.Clear();
    queue_.Clear();
    asks_.Clear();
    DeleteTreeIfPresent(settings_.GetActiveDownloadsFolder());
  });
}

// Step 2.
void ServiceDownloadManager::DeleteObsoleteDownloads() {
  const Time cutoff = obsoleteCutoff_.load();
  if (cutoff == kNoTime) {
    return;
  }
  // A failed deletion is logged and its cut-off still cleared below, so it is not tried again
  // until a new cut-off is set; the rest of the round goes on.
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

// Commits when the work returns, also when it returns early: a loop left at a stop keeps the rows
// it has already written. Only an exception skips the commit.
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
  // The return in the lambda leaves only the lambda, so this flag carries the stop to the code
  // after it, which then neither pings nor submits anything more.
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
  // A relay that fetches for itself drops what it was still asking a parent for, so that no
  // request goes out for it in the next step.
  if (fetchItself) {
    asks_.Clear();
    return;
  }
  // At a stop the targets are not taken up for asking; their rows stay REQUEST_SUBMITTED and count
  // as due again after the retry interval. The asking runs on monotonic time, so setting the clock
  // does not shift its waits.
  if (!stopped) {
    asks_.Submitted(taken.submitted, CurrentClock().MonotonicMicroseconds());
  }
}

// Step 4: the queue requests, then the asking, so that a word already handed over ends the asking
// first.
void ServiceDownloadManager::QueueRequestsThenAsk() {
  ProcessQueueRequests();
  // ProcessQueueRequests may have left its loop at a stop, which StopHere passed to the
  // interruptor; no new request to the parent is started then.
  if (!interruptor_.IsStopRequested()) {
    asks_.Ask(CurrentClock().MonotonicMicroseconds(), threads_, interruptor_);
  }
}

void ServiceDownloadManager::ProcessQueueRequests() {
  const std::map<QueueRequest, ClientAddressKey> taken =
      collaborators_.handOver.TakeQueueRequests(kMostDownloadRequestTargets);
  if (taken.empty()) {
    return;
  }
  // The map's key is target and mode together, so a target can come up twice, once for each mode.
  InOneTransaction([&] {
    for (const auto& [request, requester] : taken) {
      if (StopHere()) {
        return;
      }
      // The parent's word (its answer or ping) or its failure to name the target: it is asked no
      // more, whether the queue takes it or leaves its row to be asked again.
      if (request.second == QueueMode::kRetryNow) {
        asks_.Heard(request.first);
      }
      // A new request gives the target its full number of retries again, even if earlier failures
      // had used up the limit that QueueDueRetries passes on.
      state_.ResetRetryCount(request.first);
      QueueDownload(request.first, request.second, requester);
    }
  });
}

// Step 5.
void ServiceDownloadManager::QueueDueRetries() {
  // What was left out at the bound first, in its network's turn; then due retries, then the
  // downloads suspended that no network waits for, take the room left only.
  if (queue_.HasLeftOut()) {
    InOneTransaction([this] { queue_.RequeueLeftOut(kMostDownloadRequestTargets); });
  }
  // A due retry is counted as it is taken: none while what was left out waits (it would be left
  // out behind it, and counted again in the next round).
  if (queue_.Room() == 0 || queue_.HasLeftOut()) {
    return;
  }
  // No more rows are taken than the queue has room for, since each is counted as a retry as soon
  // as it is taken.
  const std::vector<DownloadRequestTarget> due = state_.GetDueDownloads(
      settings_.GetRetryLimit(), settings_.GetRetryInterval(), queue_.Room());
  for (const DownloadRequestTarget& target : due) {
    if (StopHere()) {
      return;
    }
    state_.IncrementRetryCount(target);
    QueueDownload(target, QueueMode::kNormal, kRelayItself);
  }
  const std::size_t room = queue_.SuspendedRoom();
  if (room == 0) {
    return;
  }
  const std::vector<DownloadRequestTarget> suspended = state_.GetSuspendedDownloads(room);
  // A full answer means that more suspended rows may remain in the database: with room for 50,
  // reading 50 sets the flag, while reading 49 shows that these were the last.
  queue_.SetSuspendedWaiting(suspended.size() == room);
  InOneTransaction([&] {
    for (const DownloadRequestTarget& target : suspended) {
      if (StopHere()) {
        return;
      }
      QueueDownload(target, QueueMode::kRetryNow, kRelayItself);
    }
  });
}

// The rule, by row, for which targets may enter the queue. A target already queued or downloading
// is refused, so a repeated request does not start a second transfer to the same file.
bool ServiceDownloadManager::MayQueue(const DownloadRequestTarget& target, QueueMode mode) {
  const std::optional<DownloadStateRecord> record = state_.GetState(target);
  if (!record.has_value()) {
    // An index the action's list held here does not have is no download of the action.
    return !IsOutsideHeldList(target, state_);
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
      // A completed file may be queued again because the cache can have lost it since, as
      // ProcessNewRequests finds for cached targets. A completed list request is not fetched
      // again.
      return !target.IsURLRequest();
    case DownloadStateStatus::kFailed:
      // An explicit retry, such as the one after a whitelist reload, does not wait for the
      // interval; a normal request does.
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
  return queue_.Queue(target, mode, requester) == DownloadQueue::Queued::kQueued;
}

void ServiceDownloadManager::SetQueued(const DownloadRequestTarget& target) {
  // The row is read only when the line will be written, and before SetQueued changes it.
  if (IsLogEnabled(kDebugChannel)) {
    const std::optional<DownloadStateRecord> record = state_.GetState(target);
    LogMessage line(kDebugChannel);
    line << "Queueing download";
    if (record.has_value() && record->retryCount != 0) {
      line << " (retry #" << record->retryCount << ")";
    }
    line << ": {" << FormatDownloadRequestTarget(target).Text() << "}";
  }
  state_.SetQueued(target);
  // The relay now fetches the target itself, so the parent need not be asked for it again.
  asks_.Heard(target);
}

void ServiceDownloadManager::SetSuspended(const DownloadRequestTarget& target) {
  state_.SetSuspended(target);
}

// Step 6.
void ServiceDownloadManager::StartQueuedDownloads() {
  const std::uint32_t limit = settings_.GetMaxDownloadJobs();
  threads_.ReapFinished();
  // Pass gets this object so that it can call back StartJob for the downloads it grants. Plug-in
  // targets are only collected during the pass and are started together afterwards.
  if (jobs_.Pass(queue_, limit, *this)) {
    collaborators_.plugins.StartBatch();
  }
}

void ServiceDownloadManager::StartJob(const DownloadRequestTarget& target,
                                      const ClientAddressKey& requester, HoldLedger::HoldId hold) {
  StartDownload(target, false, requester, hold);
}

// Settles a granted job in one of four ways: already available, refused by the whitelist, fetched
// by the relay, or given to a plug-in. The first two abandon the job at once, because no result
// will be handed over to end it; the other two register it with jobs_ and leave the ending to
// ProcessResult.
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
    // The file may have arrived while the target waited in the queue, for instance through another
    // target with the same content.
    if (IsDownloadAvailable(target, state_, cache_)) {
      LogDebug("Download is already cached on disk.");
      state_.SetCompleted(target);
      BroadcastDownloadPing(target);
      jobs_.Abandon(target, hold);
      return;
    }
    const OwnURLUse ownURL = dial_.OwnURLUseOf(target, state_);
    // Only a direct relay fails the target here. Otherwise the refusal is passed to the downloader
    // with the target, and the test further down keeps it away from the plug-ins.
    if (direct_ && ownURL == OwnURLUse::kRefused) {
      dial_.SayRefused(target);
      state_.SetFailed(
          target,
          DownloadErrorRecord{static_cast<std::uint32_t>(DownloadError::kDownloadWhitelistFailure),
                              CopiedUString<UTF8>(kDownloadWhitelistFailureMessage)});
      jobs_.Abandon(target, hold);
      return;
    }
    const FileLocation file = settings_.GetDownloadFileName(target);
    // A plug-in's file is trusted only through a requested digest, so a target without one is
    // always fetched by the relay itself.
    const bool hasDigest =
        std::any_of(target.Hashes().begin(), target.Hashes().end(),
                    [](const OpenSSLHashValue& hash) { return !hash.IsEmpty(); });
    // The order counts: URL() is dereferenced last, only for a target that is no list request and
    // could go to a plug-in.
    if (target.IsURLRequest() || withoutPlugin || ownURL == OwnURLUse::kRefused || !hasDigest ||
        !collaborators_.plugins.HasPluginFor(target.URL()->Text())) {
      // The transfer and the job table share this stop, which is built on the interruptor: one job
      // can be taken back alone, and a stop of the whole round reaches it too.
      auto stop = std::make_shared<DownloadJobStop>(interruptor_);
      collaborators_.downloader.Download(target, file, threads_, stop, ownURL);
      jobs_.Run(target, requester, hold, std::move(stop));
    } else {
      collaborators_.plugins.AddToBatch(target, file);
      // Remembered so that a failure reported for this target is known to be the plug-in's and
      // leads to a second attempt without it.
      pluginTargets_.insert(target);
      jobs_.RunPlugin(target, requester, hold);
    }
    // Set before the row is written: the job is registered by now and its result will end it, so a
    // failure of SetDownloading marks the row failed but must not abandon the job as well.
    started = true;
    state_.SetDownloading(target);
  } catch (...) {
    state_.SetFailed(target, GenericError("Error starting download: ",
                                          DescribeCurrentException().Text()));
  }
  if (!started) {
    jobs_.Abandon(target, hold);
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
      // ProcessResult did not reach its own clean-up, so the plug-in marks are dropped here; a
      // later download of the target would else be taken for the plug-in's.
      pluginTargets_.erase(record.target);
      pluginErrors_.erase(record.target);
    }
  }
  jobs_.ResultsHandled(taken.size());
}

void ServiceDownloadManager::ProcessResult(const CompletedDownload& record) {
  const DownloadRequestTarget& target = record.target;
  // The job is ended before anything else is looked at, so its place is freed even if the row is
  // gone or the handling below fails.
  const DownloadJobTable::Ended job = jobs_.End(target);
  const ClientAddressKey& requester = job.requester;
  const bool takenBack = job.takenBack;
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
          // The row goes through SUSPENDED to QUEUED, and the target returns to its requester's
          // place in the queue with the rate its job had. At a stop it stays SUSPENDED, which is
          // what Start looks for.
          if (takenBack && !interruptor_.IsStopRequested()) {
            state_.SetQueued(target);
            queue_.PutBack(requester, WaitingDownload{target, job.rate});
          }
          break;
      }
    } catch (...) {
      state_.SetFailed(target, GenericError("Error processing completed download: ",
                                            DescribeCurrentException().Text()));
    }
  }
  pluginTargets_.erase(target);
  // After a failure the plug-in's error is kept, since the attempt without the plug-in may be
  // running now and HandlePluginFailure needs the error if that fails too. Any other outcome makes
  // it pointless.
  if (!row.has_value() || record.outcome != DownloadOutcome::kFailed) {
    pluginErrors_.erase(target);
  }
}

// A plug-in's failure is not final: its error is put aside and the relay fetches the target
// itself. If that attempt fails as well, the target is no longer in pluginTargets_, so the second
// call records the failure, with the plug-in's error rather than the later one. During a stop no
// second attempt starts and the failure is recorded at once.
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
    // Verification comes before COMPLETED: if it throws, ProcessResult marks the row failed and no
    // ping goes out.
    VerifyAndMoveToCache(target, file, state_, cache_, transferDigest);
    state_.SetCompleted(target);
  }
  RemoveQuietly(file);
  // The ping comes last because it asks the state and the cache whether the action is available,
  // and both must already show this download.
  BroadcastDownloadPing(target);
}

void ServiceDownloadManager::ProcessActionDownloadList(const DownloadRequestTarget& target,
                                                       const FileLocation& file,
                                                       const ClientAddressKey& requester) {
  DownloadRequestFileMaker maker;
  SendFileLinesToReceiver(file, maker);
  const DownloadRequestFile& list = *maker.Result();
  // Requests made under the earlier list are dropped before the rows are replaced, so that none of
  // them starts a download the new list does not have.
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
  // The listed files are queued for the requester of the list, so they take their turn as its
  // downloads, and only after their rows exist.
  for (const DownloadRequestTarget& listed : list.targets) {
    QueueDownload(listed, QueueMode::kNormal, requester);
  }
}

void ServiceDownloadManager::ForgetActionRequests(std::uint32_t actionID) {
  // A target without an action ID compares unequal to every number, so dynamic downloads are not
  // touched.
  const auto ofAction = [actionID](const DownloadRequestTarget& target) {
    return target.ActionID() == actionID;
  };
  queue_.EraseIf(ofAction);
  jobs_.ForgetAction(actionID);
  collaborators_.handOver.ForgetAction(actionID);
}

// After a ping at 12:00:00 the next is due from 12:10:00 on. A time in the future, left by a clock
// set back, counts as due, or pings could stay silent for far longer than the interval.
bool ServiceDownloadManager::IsPingDue(Time time) {
  const Time now = CurrentTime();
  return time > now || now - time >= kPingInterval;
}

void ServiceDownloadManager::BroadcastDownloadPing(const DownloadRequestTarget& target) {
  if (StopHere()) {
    return;
  }
  // A failed ping is only logged. If it passed through, the callers' handlers would mark a
  // download that has just completed as failed.
  try {
    if (target.IsDynamic()) {
      const OpenSSLHashValue& digest = target.Hashes().front();
      const auto key = DigestKey(digest);
      const auto found = digestPingTimes_.find(key);
      if (found == digestPingTimes_.end() || IsPingDue(found->second)) {
        // The time is noted before the notification is sent, so one that throws also counts and is
        // not repeated within the interval.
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
  // An entry that is due has the same effect as none in BroadcastDownloadPing, so removing it
  // changes no ping and keeps the maps from growing with every action and digest ever announced.
  std::erase_if(actionPingTimes_, [](const auto& entry) { return IsPingDue(entry.second); });
  std::erase_if(digestPingTimes_, [](const auto& entry) { return IsPingDue(entry.second); });
}

// Step 11.
void ServiceDownloadManager::ReloadWhitelist() {
  // The targets the whitelist refused get another chance without waiting for the retry interval.
  // They go through the hand-over, so the next round queues them and resets their retry counts, at
  // most one request's worth for each reload.
  if (dial_.Reload()) {
    collaborators_.handOver.RequestDownloads(
        state_.GetFailedDownloads(
            static_cast<std::uint32_t>(DownloadError::kDownloadWhitelistFailure),
            kMostDownloadRequestTargets),
        QueueMode::kRetryNow, kRelayItself);
  }
}
