#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "Relay/Downloads/Manager/CompletedDownload.h"
#include "Relay/Downloads/Manager/NetworkTurns.h"
#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// A download waiting for a job, and the rate (bytes a second) its transfer moved at over the last
// window it was judged, when it ran before and was taken back: what tells whether a transfer that
// crawls gives it its place (DownloadJobTable.h).
struct WaitingDownload {
  DownloadRequestTarget target;
  std::optional<std::uint64_t> rate;
};

// What the queue reads and writes of each download's row, and the stop of the step it works in.
// Ownership: borrowed by the queue, and outlives it. Threads: the download round's.
class DownloadQueueRows {
 public:
  virtual ~DownloadQueueRows() = default;
  // Whether the download's row lets it be queued in the mode.
  virtual bool MayQueue(const DownloadRequestTarget& target, QueueMode mode) = 0;
  // Its row becomes QUEUED (it is asked of the parent no more), or SUSPENDED.
  virtual void SetQueued(const DownloadRequestTarget& target) = 0;
  virtual void SetSuspended(const DownloadRequestTarget& target) = 0;
  // Whether the step must end now (the stop event was set).
  virtual bool StepEnds() = 0;
};

// The downloads waiting for a job, by requester, taken in turns by network (NetworkTurns.h), and
// the bound of their memory: at most kMostQueuedDownloads wait, beside the jobs taken back and the
// jobs admitted and given back that go back to it (PutBack). Beyond it a network's download is
// queued only in the place of the newest of the network (the widest level) with the most waiting,
// while that one has at least two more, which is suspended (its row SUSPENDED, MakeRoomFor); else
// its row stays as it was. So the queue is shared by max-min: each network gets its downloads in
// up to about kMostQueuedDownloads / networks waiting, and one that asks for fewer gets them all.
// What was so left out (suspended, or not queued) is kept by its requester, each download once, up
// to kMostQueuedDownloads (LeaveOut: the newest of the network with the most left out giving way
// for a network with fewer), and queued again in turns by network as soon as the queue has room
// for its network's (RequeueLeftOut). What a network with downloads left out asks for is left out
// after them, and a network the full queue refused is queued no more in that round (NewRound
// begins one): so a network asking for fewer than its share gets each download back in its turn,
// in the order it asked, however many networks wait. The suspended that none keeps come back
// through the owner, as the relay's own, in the rounds that find room (SuspendedRoom). The line
// "The download queue holds its most, ..." is said once on "critical" until the queue was half
// empty again.
// Costs: a download queued or left out is some tree operations per level; a network made room for
// also looks at every network of each level (NetworkTurns::TakeNewestForFewer).
// Ownership: borrows the rows, which outlive it. Threads: the download round's.
class DownloadQueue {
 public:
  // The most downloads that wait in the queue, beside the jobs that go back to it, and the most
  // left out.
  static constexpr std::size_t kMostQueuedDownloads = 4096;

  // What Queue did.
  enum class Queued { kQueued, kNotAllowed, kNoRoom };

  explicit DownloadQueue(DownloadQueueRows& rows) noexcept : rows_(rows) {}
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  // Queues the download for the requester when its row allows it, its network is not to wait
  // behind its own left out in the round, and the queue has room for it (MakeRoomFor); else leaves
  // its row as it was, and when only room lacked, leaves it out (LeaveOut). Raises what the rows
  // raise.
  Queued Queue(const DownloadRequestTarget& target, QueueMode mode,
               const ClientAddressKey& requester);
  // A new round: the networks refused in the last may be queued again.
  void NewRound() noexcept { refused_.clear(); }
  // Queues the downloads left out, in turns by network, looking at `most` at most (a step of the
  // round), while the queue has room for each network's; a network refused is asked no more in the
  // round, its downloads put back in their order; those whose rows no longer allow it are
  // forgotten. Ends early when the rows say stop.
  void RequeueLeftOut(std::size_t most);
  // Puts a download back before the requester's others (a job taken back, or admitted and given
  // back), whatever the bound.
  void PutBack(const ClientAddressKey& requester, WaitingDownload waiting);

  bool HasLeftOut() const noexcept { return !leftOut_.Empty(); }
  // The room below the bound.
  std::size_t Room() const noexcept {
    return waiting_.Size() < kMostQueuedDownloads ? kMostQueuedDownloads - waiting_.Size() : 0;
  }
  // The room for the downloads suspended that none keeps: the queue's, once it suspended one and
  // nothing is left out; none else.
  std::size_t SuspendedRoom() const noexcept {
    return suspendedWaiting_ && leftOut_.Empty() ? Room() : 0;
  }
  // Whether more suspended downloads wait than were queued the last time (set as they are taken,
  // and as the full queue suspends one).
  void SetSuspendedWaiting(bool waiting) noexcept { suspendedWaiting_ = waiting; }

  // The waiting downloads, for the jobs' pass (DownloadJobTable) and for a stop.
  NetworkTurns<WaitingDownload>& Waiting() noexcept { return waiting_; }
  std::size_t Size() const noexcept { return waiting_.Size(); }
  // Drops the waiting and left-out downloads for which `drop(target)` is true.
  template <class Drop>
  void EraseIf(Drop&& drop) {
    waiting_.EraseIf([&drop](const ClientAddressKey&, const WaitingDownload& waiting) {
      return drop(waiting.target);
    });
    leftOut_.EraseIf([&](const ClientAddressKey&, const DownloadRequestTarget& target) {
      if (!drop(target)) {
        return false;
      }
      leftOutModes_.erase(target);
      return true;
    });
  }
  // Forgets every download, waiting or left out.
  void Clear() noexcept;

  std::size_t LeftOutCountForTest() const noexcept { return leftOut_.Size(); }

 private:
  // Whether the queue has room for one more of the requester's: below the bound, or at it once
  // the newest of the network with the most waiting was suspended and left out
  // (NetworkTurns::TakeNewestForFewer), which is when the requester's network has at least two
  // fewer.
  bool MakeRoomFor(const ClientAddressKey& requester);
  // Keeps a download the queue did not take, once, as the class says; a later ask in kRetryNow
  // keeps that mode.
  void LeaveOut(const DownloadRequestTarget& target, QueueMode mode,
                const ClientAddressKey& requester);
  // Queues a download its row allows unless its network was refused in the round or the queue has
  // no room for it; whether it did.
  bool Place(const DownloadRequestTarget& target, const ClientAddressKey& requester);

  DownloadQueueRows& rows_;
  NetworkTurns<WaitingDownload> waiting_;
  // The downloads left out, by requester, and the mode each is to be queued in.
  NetworkTurns<DownloadRequestTarget> leftOut_;
  std::map<DownloadRequestTarget, QueueMode> leftOutModes_;
  // The networks (the widest level) refused in this round.
  std::set<AddressNetworks::Network> refused_;
  // Whether a download may wait suspended for room (suspended for another network's, or not
  // queued at the start), and whether the full queue was said since it was last half empty.
  bool suspendedWaiting_ = false;
  bool fullSaid_ = false;
};
