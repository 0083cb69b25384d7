#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "Relay/Downloads/Manager/CompletedDownload.h"
#include "Relay/Downloads/Manager/DownloadReceivers.h"
#include "Relay/Downloads/Manager/NetworkTurns.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Holds/NetworksSaid.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

class Event;
class IPAddress;

// The hand-over lists between the download manager's producers (the transfers, the plug-ins, the
// upstream requester, the request plug-ins, an epoch's reset) and its round: each producer only
// appends under the lock, the round takes a list at once, or a bounded step of it. Made before the
// producers and the manager, so that each is given it at construction.
//
// The targets that DownloadRequests bring are held (TargetHold): each request is a hold of the
// hand-over's ledger (HoldLedger.h) under its client address (ClientAddressKey), which takes the
// weight of its targets (Weight: what one costs the heap) in blocks of kBlockBytes as they are
// read, from its first block granted (a request refused at its first holds nothing), and keeps it
// while they wait for the round, so that what an address posted counts as its own, by the
// ledger's prefix levels, until the round takes it. All holds together stay within the room
// (kRoomBytes unless made with another). A block is granted by the ledger's reserve rule
// (HoldLedger::Judge, kKeepingReserve): while an eighth of the room would stay free, to anyone;
// the last eighth only to an address whose networks would then hold no more than the least other
// holder's, never to a network alone. Nothing is ever taken back (the holds are kept ones, which
// the ledger never takes): a request refused raises DownloadTargetsRefused (its client is
// answered 503 before anything was recorded), so the network that has most waiting is the one
// refused at the door, and a request answered 200 always reaches the round. The refusal
// is said once on "critical" for each network, 256 at a time (NetworksSaid.h), the widest
// level ("Download targets from {192.0.2.0/24} refused: ...", AddressNetworks::WidestText), then
// once for all the others. The round takes the waiting requests whole, in turns by network
// (NetworkTurns.h), so that many addresses of one network wait behind one another, not in front
// of another network's requests.
// Ownership: owns the lists and the ledger; outlives the producers, their holds and the manager.
// Threads: any thread at once.
class DownloadHandOver : public DownloadResultReceiver, public DownloadRequestReceiver {
 public:
  using QueueRequest = std::pair<DownloadRequestTarget, QueueMode>;

  // The room of the held targets: some 48,000 targets of the usual size (a URL of a few dozen
  // bytes and one digest weigh some 350 bytes), 48 requests of kMostDownloadRequestTargets.
  static constexpr std::uint64_t kRoomBytes = 16 << 20;
  // What a hold takes of the room at a time.
  static constexpr std::uint64_t kBlockBytes = 64 << 10;

  // What a target costs the heap where it is kept: the object, its digests and its URL, each with
  // an allocation's overhead.
  static std::uint64_t Weight(const DownloadRequestTarget& target) noexcept;

  // One request's hold on the room of its targets, from its first target until the round takes
  // them or the request ends without handing them over.
  // Ownership: borrows the hand-over, which outlives it. Threads: the request's.
  class TargetHold {
   public:
    TargetHold(DownloadHandOver& handOver, const IPAddress& client) noexcept;
    TargetHold(const TargetHold&) = delete;
    TargetHold& operator=(const TargetHold&) = delete;
    // Gives back what it holds, unless it handed its targets over.
    ~TargetHold();

    // Counts one more target read, taking blocks of the room as the targets grow. Raises
    // DownloadTargetsRefused when there is no room for the next block.
    void Charge(const DownloadRequestTarget& target);
    // Hands the targets over to the round with what the hold holds: `submitted`, recorded
    // REQUEST_SUBMITTED, to be asked of the parent, and `cached`, recorded COMPLETED, which
    // children are to hear of. Once only.
    void HandOver(std::vector<DownloadRequestTarget> submitted,
                  std::vector<DownloadRequestTarget> cached);

   private:
    friend class DownloadHandOver;
    DownloadHandOver& handOver_;
    const ClientAddressKey client_;
    HoldLedger::HoldId hold_ = 0;
    std::uint64_t used_ = 0;
    std::uint64_t granted_ = 0;
    bool handedOver_ = false;
  };

  // The held requests that one step of the round takes: their targets to ask of the parent and
  // their cached ones, each once, in target order, with the address that asked for it first.
  struct HeldRequests {
    std::map<DownloadRequestTarget, ClientAddressKey> submitted;
    std::map<DownloadRequestTarget, ClientAddressKey> cached;
  };

  explicit DownloadHandOver(std::uint64_t roomBytes = kRoomBytes) : roomBytes_(roomBytes) {}
  DownloadHandOver(const DownloadHandOver&) = delete;
  DownloadHandOver& operator=(const DownloadHandOver&) = delete;

  using DownloadRequestReceiver::RequestDownloads;
  // The first requester of a (target, mode) pair is kept.
  void RequestDownloads(const std::vector<DownloadRequestTarget>& targets, QueueMode mode,
                        const ClientAddressKey& requester) override;
  void DownloadSucceeded(const DownloadRequestTarget& target,
                         const std::optional<OpenSSLHashValue>& transferDigest) override;
  void DownloadFailed(const DownloadRequestTarget& target,
                      const DownloadErrorRecord& error) override;
  void DownloadSuspended(const DownloadRequestTarget& target) override;
  // The event is set once the manager's next round has reset every download.
  void RequestReset(Event& done);

  // The round's side: each answers the list and leaves it empty, or takes a step of it.
  std::vector<Event*> TakeResetRequests();
  // The held requests, whole, until they hold `most` targets (at least one request while any
  // waits), in turns by network (NetworkTurns.h), each address's in the order they came, the turns
  // going on from step to step; their holds are given back.
  HeldRequests TakeHeldRequests(std::size_t most);
  // The first `most` queue requests, each with its requester.
  std::map<QueueRequest, ClientAddressKey> TakeQueueRequests(std::size_t most);
  std::vector<CompletedDownload> TakeCompleted();

  // Runs `clear` with the lock held, then empties the held requests (giving their holds back), the
  // queue requests and the results: a producer's append waits until the whole reset is done.
  template <class Clear>
  void ClearAll(Clear&& clear) {
    const CriticalSectionLock hold(lock_);
    clear();
    held_.ForEach([this](const ClientAddressKey&, const Held& held) { ledger_.Close(held.hold); });
    held_.Clear();
    queueRequests_.clear();
    completed_.clear();
  }
  // Drops the held and queue requests of the action.
  void ForgetAction(std::uint32_t actionID);

  // The networks and addresses the held targets' ledger keeps.
  std::size_t HoldingNetworksForTest();

 private:
  // One request's targets waiting for the round, with its hold.
  struct Held {
    HoldLedger::HoldId hold = 0;
    std::vector<DownloadRequestTarget> submitted;
    std::vector<DownloadRequestTarget> cached;
  };

  void AddCompleted(CompletedDownload record);
  // Takes `bytes` more of the room for the hold as the class says; raises DownloadTargetsRefused.
  void TakeRoom(TargetHold& hold, std::uint64_t bytes);
  void Release(TargetHold& hold) noexcept;
  // The list as it stands, left empty.
  template <class List>
  List Take(List& list) {
    List taken;
    const CriticalSectionLock hold(lock_);
    taken.swap(list);
    return taken;
  }

  const std::uint64_t roomBytes_;
  // Guards the lists and the ledger: held only to append, to take a list or a step of it, to take
  // room, and for the whole of ClearAll.
  Mutex lock_;
  std::vector<Event*> resetRequests_;
  std::map<QueueRequest, ClientAddressKey> queueRequests_;
  std::vector<CompletedDownload> completed_;
  HoldLedger ledger_;
  // The held requests handed over, by the address that posted them.
  NetworkTurns<Held> held_;
  NetworksSaid refusalsSaid_;
};
