#include "Relay/Downloads/Manager/DownloadHandOver.h"

void DownloadHandOver::RequestDownloads(const std::vector<DownloadRequestTarget>& targets,
                                        QueueMode mode) {
  const CriticalSectionLock hold(lock_);
  for (const DownloadRequestTarget& target : targets) {
    queueRequests_.emplace(target, mode);
  }
}

void DownloadHandOver::SubmitRequests(const std::vector<DownloadRequestTarget>& targets) {
  const CriticalSectionLock hold(lock_);
  newRequests_.insert(targets.begin(), targets.end());
}

void DownloadHandOver::RequestReset(Event& done) {
  const CriticalSectionLock hold(lock_);
  resetRequests_.push_back(&done);
}

void DownloadHandOver::AddCompleted(CompletedDownload record) {
  const CriticalSectionLock hold(lock_);
  completed_.push_back(std::move(record));
}

void DownloadHandOver::DownloadSucceeded(const DownloadRequestTarget& target,
                                         const std::optional<OpenSSLHashValue>& transferDigest) {
  AddCompleted(CompletedDownload{target, DownloadOutcome::kSucceeded, {}, transferDigest});
}

void DownloadHandOver::DownloadFailed(const DownloadRequestTarget& target,
                                      const DownloadErrorRecord& error) {
  AddCompleted(CompletedDownload{target, DownloadOutcome::kFailed, error, std::nullopt});
}

void DownloadHandOver::DownloadSuspended(const DownloadRequestTarget& target) {
  AddCompleted(CompletedDownload{target, DownloadOutcome::kSuspended, {}, std::nullopt});
}

std::vector<Event*> DownloadHandOver::TakeResetRequests() { return Take(resetRequests_); }

std::set<DownloadRequestTarget> DownloadHandOver::TakeNewRequests() { return Take(newRequests_); }

std::set<DownloadHandOver::QueueRequest> DownloadHandOver::TakeQueueRequests() {
  return Take(queueRequests_);
}

std::vector<CompletedDownload> DownloadHandOver::TakeCompleted() { return Take(completed_); }

void DownloadHandOver::ForgetAction(std::uint32_t actionID) {
  const auto ofAction = [actionID](const DownloadRequestTarget& target) {
    return target.ActionID() == actionID;
  };
  const CriticalSectionLock hold(lock_);
  std::erase_if(newRequests_, ofAction);
  std::erase_if(queueRequests_,
                [&ofAction](const QueueRequest& request) { return ofAction(request.first); });
}
