#pragma once
#include <set>
#include <utility>
#include <vector>

#include "Relay/Downloads/Manager/CompletedDownload.h"
#include "Relay/Downloads/Manager/DownloadReceivers.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

class Event;

// The hand-over lists between the download manager's producers (the transfers, the plug-ins, the
// upstream requester, the request plug-ins, an epoch's reset) and its round: each producer only
// appends under the lock, the round takes a whole list at once. Made before the producers and the
// manager, so that each is given it at construction.
// Ownership: owns the lists; outlives the producers and the manager. Threads: any thread at once.
class DownloadHandOver : public DownloadResultReceiver, public DownloadRequestReceiver {
 public:
  using QueueRequest = std::pair<DownloadRequestTarget, QueueMode>;

  void RequestDownloads(const std::vector<DownloadRequestTarget>& targets, QueueMode mode) override;
  void SubmitRequests(const std::vector<DownloadRequestTarget>& targets) override;
  void DownloadSucceeded(const DownloadRequestTarget& target,
                         const std::optional<OpenSSLHashValue>& transferDigest) override;
  void DownloadFailed(const DownloadRequestTarget& target,
                      const DownloadErrorRecord& error) override;
  void DownloadSuspended(const DownloadRequestTarget& target) override;
  // The event is set once the manager's next round has reset every download.
  void RequestReset(Event& done);

  // The round's side: each answers the list and leaves it empty.
  std::vector<Event*> TakeResetRequests();
  std::set<DownloadRequestTarget> TakeNewRequests();
  std::set<QueueRequest> TakeQueueRequests();
  std::vector<CompletedDownload> TakeCompleted();

  // Runs `clear` with the lock held, then empties the new and queue requests and the results: a
  // producer's append waits until the whole reset is done.
  template <class Clear>
  void ClearAll(Clear&& clear) {
    const CriticalSectionLock hold(lock_);
    clear();
    newRequests_.clear();
    queueRequests_.clear();
    completed_.clear();
  }
  // Drops the new and queue requests of the action.
  void ForgetAction(std::uint32_t actionID);

 private:
  void AddCompleted(CompletedDownload record);
  // The list as it stands, left empty.
  template <class List>
  List Take(List& list) {
    List taken;
    const CriticalSectionLock hold(lock_);
    taken.swap(list);
    return taken;
  }

  // Guards the four lists, held only to append, to swap one out, and for the whole of ClearAll.
  Mutex lock_;
  std::vector<Event*> resetRequests_;
  std::set<DownloadRequestTarget> newRequests_;
  std::set<QueueRequest> queueRequests_;
  std::vector<CompletedDownload> completed_;
};
