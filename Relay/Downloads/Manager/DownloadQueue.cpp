/*
 * Moves downloads between the waiting list and the list of those left out. Queue and
 * RequeueLeftOut both go through Place, which marks the row queued and adds the download to the
 * waiting list once MakeRoomFor finds or frees a place. Room freed at the bound sends another
 * network's newest download through LeaveOut, so RequeueLeftOut can add to the list it is
 * draining. Refusals stand in refused_ until NewRound or Clear empties it.
 */
#include "Relay/Downloads/Manager/DownloadQueue.h"

#include <string>
#include <utility>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

DownloadQueue::Queued DownloadQueue::Queue(const DownloadRequestTarget& target, QueueMode mode,
                                           const ClientAddressKey& requester) {
  if (!rows_.MayQueue(target, mode)) {
    return Queued::kNotAllowed;
  }
  // Behind what its network has left out.
  if (leftOut_.CountOfNetwork(requester) != 0 || !Place(target, requester)) {
    LeaveOut(target, mode, requester);
    // Says only that the download does not wait: LeaveOut may have kept it or not.
    return Queued::kNoRoom;
  }
  return Queued::kQueued;
}

bool DownloadQueue::Place(const DownloadRequestTarget& target, const ClientAddressKey& requester) {
  // Not again in the round it was refused.
  const AddressNetworks::Network network = AddressNetworks::WidestOf(requester);
  // A network already refused stops here, so it cannot displace a second download or claim room
  // freed later in the round.
  if (refused_.contains(network) || !MakeRoomFor(requester)) {
    refused_.insert(network);
    return false;
  }
  rows_.SetQueued(target);
  waiting_.Add(requester, WaitingDownload{target, std::nullopt});
  return true;
}

void DownloadQueue::LeaveOut(const DownloadRequestTarget& target, QueueMode mode,
                             const ClientAddressKey& requester) {
  // Asked again, a download keeps its place and its first requester; kRetryNow replaces kNormal,
  // never the reverse.
  if (const auto kept = leftOutModes_.find(target); kept != leftOutModes_.end()) {
    if (mode == QueueMode::kRetryNow) {
      kept->second = mode;
    }
    return;
  }
  // Bounded as the queue is: the network that holds the most left out gives its newest (which
  // waits, as before, for the retry interval or the rounds that find room); else this one is not
  // kept.
  if (leftOut_.Size() >= kMostQueuedDownloads) {
    std::optional<std::pair<ClientAddressKey, DownloadRequestTarget>> given =
        leftOut_.TakeNewestForFewer(requester);
    if (!given.has_value()) {
      return;
    }
    leftOutModes_.erase(given->second);
  }
  leftOutModes_.emplace(target, mode);
  try {
    leftOut_.Add(requester, target);
  } catch (...) {
    // A mode without its list entry would make later calls return early above, and the download
    // would never be kept.
    leftOutModes_.erase(target);
    throw;
  }
}

void DownloadQueue::RequeueLeftOut(std::size_t most) {
  // Those of a network refused are set aside, and put back in their order once the step is over.
  struct Aside {
    ClientAddressKey requester;
    DownloadRequestTarget target;
    QueueMode mode;
  };
  std::vector<Aside> aside;
  const auto putBack = [&] {
    // Backwards, because each goes before its requester's others: with A then B set aside, B is
    // put back first and A lands ahead of it.
    for (auto left = aside.rbegin(); left != aside.rend(); ++left) {
      leftOutModes_.emplace(left->target, left->mode);
      leftOut_.PutBack(left->requester, std::move(left->target));
    }
  };
  try {
    // Refused and forgotten downloads count towards the limit too.
    for (std::size_t looked = 0; looked < most && !rows_.StepEnds(); ++looked) {
      std::optional<std::pair<ClientAddressKey, DownloadRequestTarget>> next = leftOut_.Take();
      if (!next.has_value()) {
        break;
      }
      const auto kept = leftOutModes_.find(next->second);
      const QueueMode mode = kept != leftOutModes_.end() ? kept->second : QueueMode::kNormal;
      if (kept != leftOutModes_.end()) {
        leftOutModes_.erase(kept);
      }
      // A row that no longer allows it forgets it.
      if (rows_.MayQueue(next->second, mode) && !Place(next->second, next->first)) {
        aside.push_back(Aside{next->first, std::move(next->second), mode});
      }
    }
  } catch (...) {
    putBack();
    throw;
  }
  putBack();
}

void DownloadQueue::PutBack(const ClientAddressKey& requester, WaitingDownload waiting) {
  waiting_.PutBack(requester, std::move(waiting));
}

bool DownloadQueue::MakeRoomFor(const ClientAddressKey& requester) {
  if (waiting_.Size() < kMostQueuedDownloads) {
    // Below the bound the flag clears only under half: at 2048 waiting it stays set, at 2047 the
    // next full queue is logged again.
    fullSaid_ = fullSaid_ && waiting_.Size() >= kMostQueuedDownloads / 2;
    return true;
  }
  // Set even when nothing is given up below, so SuspendedRoom opens once nothing is left out.
  suspendedWaiting_ = true;
  std::optional<std::pair<ClientAddressKey, WaitingDownload>> given =
      waiting_.TakeNewestForFewer(requester);
  if (!fullSaid_) {
    fullSaid_ = true;
    LogLine(kCriticalChannel,
            UText<UTF8>("The download queue holds its most, " +
                        std::to_string(kMostQueuedDownloads) +
                        " downloads: each network waiting with fewer takes the place of the "
                        "newest of the network with the most, which is suspended"));
  }
  if (!given.has_value()) {
    return false;
  }
  // The download has already left the waiting list, so the caller's Add brings the size back to
  // the bound, not past it.
  rows_.SetSuspended(given->second.target);
  if (IsLogEnabled(kDebugChannel)) {
    LogLine(kDebugChannel,
            UText<UTF8>("Download suspended for a network with fewer waiting: {" +
                        FormatDownloadRequestTarget(given->second.target).Text().StdString() +
                        "} of " + AddressNetworks::WidestText(given->first)));
  }
  LeaveOut(given->second.target, QueueMode::kRetryNow, given->first);
  return true;
}

void DownloadQueue::Clear() noexcept {
  // No row is written here, and suspendedWaiting_ and fullSaid_ keep their values.
  waiting_.Clear();
  leftOut_.Clear();
  leftOutModes_.clear();
  refused_.clear();
}
