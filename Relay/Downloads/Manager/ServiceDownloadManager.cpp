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
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Relay/Downloads/Manager/DownloadPlugins.h"
#include "Relay/Downloads/Manager/DownloadStateImport.h"

namespace {

constexpr Time kPingInterval = 600 * kMicrosecondsPerSecond;

std::pair<std::int32_t, std::string> DigestKey(const OpenSSLHashValue& digest) {
  return {digest.AlgorithmNID(), digest.Bytes().StdString()};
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
      whitelist_(characterSets),
      state_(settings.GetDownloadStateDatabasePath()),
      cache_(cache) {
  ReloadWhitelist();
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
  for (const DownloadRequestTarget& target : state_.GetSuspendedDownloads()) {
    QueueDownload(target, QueueMode::kRetryNow);
  }
  interruptor_.ClearStop();
}

void ServiceDownloadManager::Stop() {
  interruptor_.RequestStop();
  threads_.JoinAll();
  collaborators_.plugins.StopAll();
  ProcessResults();
  for (const DownloadRequestTarget& target : queue_) {
    state_.SetSuspended(target);
  }
}

void ServiceDownloadManager::DoWork() {
  using Step = void (ServiceDownloadManager::*)();
  static constexpr Step kSteps[] = {
      &ServiceDownloadManager::ProcessResetRequests,  &ServiceDownloadManager::DeleteObsoleteDownloads,
      &ServiceDownloadManager::ProcessNewRequests,    &ServiceDownloadManager::ProcessQueueRequests,
      &ServiceDownloadManager::QueueDueRetries,       &ServiceDownloadManager::StartQueuedDownloads,
      &ServiceDownloadManager::ProcessResults,        &ServiceDownloadManager::ExpirePingTimes,
      nullptr,                                        &ServiceDownloadManager::ReloadWhitelist,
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
                                              QueueMode mode) {
  collaborators_.handOver.RequestDownloads(targets, mode);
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
    queue_.clear();
    activeURLs_.clear();
    activeDigests_.clear();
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
  bool stopped = false;
  if (direct_ && !taken.submitted.empty()) {
    InOneTransaction([&] {
      for (const DownloadRequestTarget& target : taken.submitted) {
        if ((stopped = StopHere())) {
          return;
        }
        QueueDownload(target, QueueMode::kNormal);
      }
    });
  }
  // Recorded as completed by their request: the children hear of them, unless the cache lost them
  // meanwhile.
  for (const DownloadRequestTarget& target : taken.cached) {
    if (stopped || (stopped = StopHere())) {
      break;
    }
    if (IsDownloadAvailable(target, state_, cache_)) {
      BroadcastDownloadPing(target);
    } else {
      QueueDownload(target, QueueMode::kNormal);
    }
  }
  askedThisRound_.clear();
  if (!direct_ && !taken.submitted.empty() && !stopped) {
    askedThisRound_.insert(taken.submitted.begin(), taken.submitted.end());
    collaborators_.upstream.RequestFromParent(
        std::vector<DownloadRequestTarget>(taken.submitted.begin(), taken.submitted.end()),
        threads_, interruptor_);
  }
}

// Step 4.
void ServiceDownloadManager::ProcessQueueRequests() {
  const std::set<QueueRequest> taken =
      collaborators_.handOver.TakeQueueRequests(kMostDownloadRequestTargets);
  if (taken.empty()) {
    return;
  }
  // Asked of the parent this round: taken in the next one, once the request went out.
  std::vector<DownloadRequestTarget> later;
  InOneTransaction([&] {
    for (const QueueRequest& request : taken) {
      if (StopHere()) {
        return;
      }
      if (request.second == QueueMode::kNormal && askedThisRound_.contains(request.first)) {
        later.push_back(request.first);
        continue;
      }
      state_.ResetRetryCount(request.first);
      QueueDownload(request.first, request.second);
    }
  });
  if (!later.empty()) {
    collaborators_.handOver.RequestDownloads(later, QueueMode::kNormal);
  }
}

// Step 5.
void ServiceDownloadManager::QueueDueRetries() {
  const std::vector<DownloadRequestTarget> due =
      state_.GetDueDownloads(settings_.GetRetryLimit(), settings_.GetRetryInterval());
  for (const DownloadRequestTarget& target : due) {
    if (StopHere()) {
      return;
    }
    state_.IncrementRetryCount(target);
    QueueDownload(target, QueueMode::kNormal);
  }
}

bool ServiceDownloadManager::MayQueue(const DownloadRequestTarget& target, QueueMode mode,
                                      const std::optional<DownloadStateRecord>& record) const {
  if (!record.has_value()) {
    return true;
  }
  switch (record->status) {
    case DownloadStateStatus::kNew:
    case DownloadStateStatus::kRequestSubmitted:
    case DownloadStateStatus::kSuspended:
      return true;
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

void ServiceDownloadManager::QueueDownload(const DownloadRequestTarget& target, QueueMode mode) {
  const std::optional<DownloadStateRecord> record = state_.GetState(target);
  if (!MayQueue(target, mode, record)) {
    return;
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
  queue_.push_back(target);
}

// Step 6.
void ServiceDownloadManager::StartQueuedDownloads() {
  const std::uint32_t limit = settings_.GetMaxDownloadJobs();
  if (inProgress_ >= limit) {
    return;
  }
  std::vector<DownloadRequestTarget> taken;
  taken.swap(queue_);
  for (const DownloadRequestTarget& target : taken) {
    if (StopHere()) {
      return;
    }
    if (inProgress_ < settings_.GetMaxDownloadJobs() && !ConflictsWithActiveDownload(target) &&
        !interruptor_.IsStopRequested()) {
      StartDownload(target, false);
    } else {
      queue_.push_back(target);
    }
  }
  collaborators_.plugins.StartBatch();
}

bool ServiceDownloadManager::ConflictsWithActiveDownload(
    const DownloadRequestTarget& target) const {
  if (!target.IsURLRequest() && target.URL().has_value() &&
      activeURLs_.count(target.URL()->Text().StdString()) != 0) {
    return true;
  }
  return std::any_of(target.Hashes().begin(), target.Hashes().end(),
                     [this](const OpenSSLHashValue& digest) {
                       return !digest.IsEmpty() && activeDigests_.count(DigestKey(digest)) != 0;
                     });
}

bool ServiceDownloadManager::IsOwnURLAllowed(const DownloadRequestTarget& target) {
  // Children choose the URLs of dynamic downloads; the parent's signed lists give the others.
  return !target.IsDynamic() || !whitelistInForce_ ||
         whitelist_.Matches(target.URL()->Text());
}

void ServiceDownloadManager::StartDownload(const DownloadRequestTarget& target,
                                           bool withoutPlugin) {
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Starting download: {" << FormatDownloadRequestTarget(target).Text()
                              << "}";
  }
  try {
    CreateDirectoryChain(settings_.GetDownloadCacheFolder());
    if (IsDownloadAvailable(target, state_, cache_)) {
      LogDebug("Download is already cached on disk.");
      state_.SetCompleted(target);
      BroadcastDownloadPing(target);
      return;
    }
    const bool ownURLAllowed = IsOwnURLAllowed(target);
    if (direct_ && !ownURLAllowed) {
      state_.SetFailed(target,
                       DownloadErrorRecord{
                           static_cast<std::uint32_t>(DownloadError::kDownloadWhitelistFailure),
                           CopiedUString<UTF8>(kDownloadWhitelistFailureMessage)});
      return;
    }
    const FileLocation file = settings_.GetDownloadFileName(target);
    // A plug-in's file is trusted only through a requested digest, so a target without one is
    // always fetched by the relay itself.
    const bool hasDigest = std::any_of(target.Hashes().begin(), target.Hashes().end(),
                                       [](const OpenSSLHashValue& hash) { return !hash.IsEmpty(); });
    if (target.IsURLRequest() || withoutPlugin || !ownURLAllowed || !hasDigest ||
        !collaborators_.plugins.HasPluginFor(target.URL()->Text())) {
      collaborators_.downloader.Download(target, file, threads_, interruptor_, ownURLAllowed);
    } else {
      collaborators_.plugins.AddToBatch(target, file);
      pluginTargets_.insert(target);
    }
    ++inProgress_;
    state_.SetDownloading(target);
    if (!target.IsURLRequest() && target.URL().has_value()) {
      activeURLs_.insert(target.URL()->Text().StdString());
    }
    for (const OpenSSLHashValue& digest : target.Hashes()) {
      if (!digest.IsEmpty()) {
        activeDigests_.insert(DigestKey(digest));
      }
    }
  } catch (...) {
    state_.SetFailed(target, GenericError("Error starting download: ",
                                          DescribeCurrentException().Text()));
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
  if (!target.IsURLRequest() && target.URL().has_value()) {
    activeURLs_.erase(target.URL()->Text().StdString());
  }
  for (const OpenSSLHashValue& digest : target.Hashes()) {
    activeDigests_.erase(DigestKey(digest));
  }
  const FileLocation file = settings_.GetDownloadFileName(target);
  const std::optional<DownloadStateRecord> row = state_.GetState(target);
  if (!row.has_value()) {
    // The obsolete clean-up deleted the row while the download ran.
    RemoveQuietly(file);
  } else {
    try {
      switch (record.outcome) {
        case DownloadOutcome::kFailed:
          HandlePluginFailure(target, record.error);
          break;
        case DownloadOutcome::kSucceeded:
          ProcessSuccessfulDownload(target, record.transferDigest, file);
          break;
        case DownloadOutcome::kSuspended:
          state_.SetSuspended(target);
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
                                                 const DownloadErrorRecord& error) {
  if (pluginTargets_.count(target) != 0) {
    if (!IsStopping()) {
      LogDebug("Plugin download failed: " + TargetText(target) + "\r\nReason: " +
               error.message.Text().StdString() + "\r\nAttempting download without plugin");
      pluginErrors_[target] = error;
      StartDownload(target, true);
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
    const FileLocation& file) {
  LogDebug("Processing successful download: {" + TargetText(target) + "}");
  if (target.IsURLRequest()) {
    ProcessActionDownloadList(target, file);
  } else {
    VerifyAndMoveToCache(target, file, state_, cache_, transferDigest);
    state_.SetCompleted(target);
  }
  RemoveQuietly(file);
  BroadcastDownloadPing(target);
}

void ServiceDownloadManager::ProcessActionDownloadList(const DownloadRequestTarget& target,
                                                       const FileLocation& file) {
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
    QueueDownload(listed, QueueMode::kNormal);
  }
}

void ServiceDownloadManager::ForgetActionRequests(std::uint32_t actionID) {
  const auto ofAction = [actionID](const DownloadRequestTarget& target) {
    return target.ActionID() == actionID;
  };
  std::erase_if(queue_, ofAction);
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
void ServiceDownloadManager::ExpirePingTimes() {
  std::erase_if(actionPingTimes_, [](const auto& entry) { return IsPingDue(entry.second); });
  std::erase_if(digestPingTimes_, [](const auto& entry) { return IsPingDue(entry.second); });
}

// Step 10, and at construction.
void ServiceDownloadManager::ReloadWhitelist() {
  const FileLocation path = settings_.GetDownloadWhitelistPath();
  FileItem item;
  if (item.Find(path)) {
    // A file that fails to load restricts with what was read of it.
    whitelistInForce_ = true;
    const Time written = item.LastWriteTime();
    if (written == whitelistTime_) {
      return;
    }
    LogDebug("Reloading download whitelist file " + path.Text().StdString());
    whitelist_.Clear();
    try {
      whitelist_.Load(path);
      whitelistTime_ = written;
    } catch (...) {
      LogCriticalLine("Error loading whitelist file (" + path.Text().StdString() +
                      "): " + DescribeCurrentException().Text().StdString());
    }
  } else if (whitelistTime_ != kNoTime) {
    LogDebug("Download whitelist file no longer exists, clearing cached whitelist");
    whitelist_.Clear();
    whitelistTime_ = kNoTime;
    whitelistInForce_ = false;
  }
}
