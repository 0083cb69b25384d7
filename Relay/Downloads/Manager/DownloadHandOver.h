#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "Relay/Downloads/Manager/CompletedDownload.h"
#include "Relay/Downloads/Manager/DownloadReceivers.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"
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
// read, and keeps it while they wait for the round, which takes them request by request, each
// address's in turn, and so gives the hold back. All holds together stay within the room
// (kRoomBytes unless made with another). A request gets free room, the last eighth only while its
// address would then hold strictly less than every other (HoldLedger::AdmitsWithinReserve); when
// that falls short it takes back for itself, by the ledger's max-min rule, the requests of the
// address holding the most, as long as that one would still hold strictly more than the asker,
// however much the asker holds already. A request refused raises
// DownloadTargetsRefused; one taken back while it is read raises it at its next block (CheckKept
// too); the targets of one taken back while they wait are dropped (their rows stay
// REQUEST_SUBMITTED, so their sender's request for them after the retry interval submits them
// again). Each of the two is said once on "critical" for each of the first kAddressesSaid
// addresses ("Download targets from {ip} refused: ..." and "Download targets from {ip} dropped:
// ..."), then once for all the others.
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
  static constexpr std::size_t kAddressesSaid = 256;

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
    // DownloadTargetsRefused when there is no room for the next block, or when the hold was taken
    // back.
    void Charge(const DownloadRequestTarget& target);
    // Raises DownloadTargetsRefused when the hold was taken back.
    void CheckKept();
    // Hands the targets over to the round with what the hold holds: `submitted`, recorded
    // REQUEST_SUBMITTED, to be asked of the parent, and `cached`, recorded COMPLETED, which
    // children are to hear of. Those of a hold taken back meanwhile are dropped. Once only.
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
  // their cached ones, each once, in target order.
  struct HeldRequests {
    std::set<DownloadRequestTarget> submitted;
    std::set<DownloadRequestTarget> cached;
  };

  explicit DownloadHandOver(std::uint64_t roomBytes = kRoomBytes) : roomBytes_(roomBytes) {}
  DownloadHandOver(const DownloadHandOver&) = delete;
  DownloadHandOver& operator=(const DownloadHandOver&) = delete;

  void RequestDownloads(const std::vector<DownloadRequestTarget>& targets, QueueMode mode) override;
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
  // waits): one of each address in turn, each address's in the order they came, the turn going on
  // from step to step; their holds are given back.
  HeldRequests TakeHeldRequests(std::size_t most);
  // The first `most` queue requests.
  std::set<QueueRequest> TakeQueueRequests(std::size_t most);
  std::vector<CompletedDownload> TakeCompleted();

  // Runs `clear` with the lock held, then empties the held requests (giving their holds back), the
  // queue requests and the results: a producer's append waits until the whole reset is done.
  template <class Clear>
  void ClearAll(Clear&& clear) {
    const CriticalSectionLock hold(lock_);
    clear();
    for (const auto& held : heldAt_) {
      ledger_.Close(held.first);
    }
    held_.clear();
    heldAt_.clear();
    lastTaken_.reset();
    queueRequests_.clear();
    completed_.clear();
  }
  // Drops the held and queue requests of the action.
  void ForgetAction(std::uint32_t actionID);

 private:
  // One request's targets waiting for the round.
  struct Held {
    std::vector<DownloadRequestTarget> submitted;
    std::vector<DownloadRequestTarget> cached;
  };
  // The targets of the holds taken back, given back now: those waiting are dropped, the others
  // learn it at their next block.
  struct TakenBack {
    std::vector<HoldLedger::HoldId> holds;
    std::vector<ClientAddressKey> dropped;
  };

  void AddCompleted(CompletedDownload record);
  // Takes `bytes` more of the room for the hold as the class says; raises DownloadTargetsRefused.
  void TakeRoom(TargetHold& hold, std::uint64_t bytes);
  // Under the lock: gives back the holds the ledger took back, dropping their waiting targets.
  void GiveBackTakenLocked(TakenBack& taken);
  // Under the lock: whether the hold was taken back (and forgets that it was).
  bool WasTakenBackLocked(HoldLedger::HoldId hold);
  void Release(TargetHold& hold) noexcept;
  void SayDropped(const std::vector<ClientAddressKey>& addresses);
  // Says one of the two lines for the address, once (see the class).
  static void SayOnce(SaidOnce<ClientAddressKey>& said, const ClientAddressKey& address,
                      const char* what);
  // The list as it stands, left empty.
  template <class List>
  List Take(List& list) {
    List taken;
    const CriticalSectionLock hold(lock_);
    taken.swap(list);
    return taken;
  }

  const std::uint64_t roomBytes_;
  // Guards the lists, the ledger and the taken-back holds: held only to append, to take a list or
  // a step of it, to take room, and for the whole of ClearAll.
  Mutex lock_;
  std::vector<Event*> resetRequests_;
  std::set<QueueRequest> queueRequests_;
  std::vector<CompletedDownload> completed_;
  HoldLedger ledger_;
  // The held requests handed over: each address's by their holds (in the order they were opened),
  // and the address of each hold.
  std::map<ClientAddressKey, std::map<HoldLedger::HoldId, Held>> held_;
  std::map<HoldLedger::HoldId, ClientAddressKey> heldAt_;
  // The address of the request the round took last: the turn goes on after it.
  std::optional<ClientAddressKey> lastTaken_;
  // The holds taken back while their requests still read or record them.
  std::set<HoldLedger::HoldId> takenBack_;
  SaidOnce<ClientAddressKey> refusalsSaid_{kAddressesSaid,
                                           SaidOnce<ClientAddressKey>::Full::kKeepFirst};
  SaidOnce<ClientAddressKey> dropsSaid_{kAddressesSaid,
                                        SaidOnce<ClientAddressKey>::Full::kKeepFirst};
};
