#include "Relay/Downloads/Manager/DownloadHandOver.h"

#include <algorithm>
#include <string>

#include "Relay/Downloads/Manager/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

namespace {

// What the heap adds to each block it gives out, and to a node of a container.
constexpr std::uint64_t kAllocationBytes = 32;

}  // namespace

std::uint64_t DownloadHandOver::Weight(const DownloadRequestTarget& target) noexcept {
  std::uint64_t bytes = sizeof(DownloadRequestTarget) + kAllocationBytes;
  if (!target.Hashes().empty()) {
    bytes += target.Hashes().size() * sizeof(OpenSSLHashValue) + kAllocationBytes;
  }
  if (target.URL().has_value()) {
    bytes += target.URL()->Length() + kAllocationBytes;
  }
  return bytes;
}

DownloadHandOver::TargetHold::TargetHold(DownloadHandOver& handOver,
                                         const IPAddress& client) noexcept
    : handOver_(handOver), client_(ClientAddressKey::Of(client)) {}

DownloadHandOver::TargetHold::~TargetHold() {
  if (!handedOver_) {
    handOver_.Release(*this);
  }
}

void DownloadHandOver::TargetHold::Charge(const DownloadRequestTarget& target) {
  used_ += Weight(target);
  if (used_ > granted_) {
    const std::uint64_t blocks = (used_ - granted_ + kBlockBytes - 1) / kBlockBytes;
    handOver_.TakeRoom(*this, blocks * kBlockBytes);
    granted_ += blocks * kBlockBytes;
  }
}

void DownloadHandOver::TargetHold::CheckKept() {
  bool takenBack = false;
  {
    const CriticalSectionLock lock(handOver_.lock_);
    takenBack = handOver_.WasTakenBackLocked(hold_);
  }
  if (takenBack) {
    throw DownloadTargetsRefused();
  }
}

void DownloadHandOver::TargetHold::HandOver(std::vector<DownloadRequestTarget> submitted,
                                            std::vector<DownloadRequestTarget> cached) {
  bool dropped = false;
  {
    const CriticalSectionLock lock(handOver_.lock_);
    handedOver_ = true;
    if (handOver_.WasTakenBackLocked(hold_)) {
      dropped = true;
      handOver_.ledger_.Close(hold_);
    } else if (submitted.empty() && cached.empty()) {
      handOver_.ledger_.Close(hold_);
    } else {
      // A request with targets took room for them, and so holds.
      handOver_.held_[client_].emplace(hold_, Held{std::move(submitted), std::move(cached)});
      handOver_.heldAt_.emplace(hold_, client_);
    }
  }
  if (dropped) {
    handOver_.SayDropped({client_});
  }
}

void DownloadHandOver::TakeRoom(TargetHold& hold, std::uint64_t bytes) {
  bool admitted = false;
  TakenBack taken;
  {
    const CriticalSectionLock lock(lock_);
    if (!WasTakenBackLocked(hold.hold_)) {
      if (hold.hold_ == 0) {
        hold.hold_ = ledger_.Open(hold.client_);
      }
      admitted = ledger_.MakeRoomKeepingReserve(
          hold.client_, bytes, roomBytes_,
          [&taken](HoldLedger::HoldId victim, std::uint64_t) noexcept {
            try {
              taken.holds.push_back(victim);
            } catch (...) {
              // Its targets stay; the round takes them as any others.
            }
          });
      if (admitted) {
        ledger_.AddSpare(hold.hold_, bytes);
      }
      GiveBackTakenLocked(taken);
    }
  }
  SayDropped(taken.dropped);
  if (!admitted) {
    SayOnce(refusalsSaid_, hold.client_,
            "refused: the targets waiting for the download manager are at their bound");
    throw DownloadTargetsRefused();
  }
}

void DownloadHandOver::GiveBackTakenLocked(TakenBack& taken) {
  for (const HoldLedger::HoldId victim : taken.holds) {
    const auto at = heldAt_.find(victim);
    if (at == heldAt_.end()) {
      takenBack_.insert(victim);
      continue;
    }
    taken.dropped.push_back(at->second);
    const auto address = held_.find(at->second);
    address->second.erase(victim);
    if (address->second.empty()) {
      held_.erase(address);
    }
    heldAt_.erase(at);
    ledger_.Close(victim);
  }
}

bool DownloadHandOver::WasTakenBackLocked(HoldLedger::HoldId hold) {
  return hold != 0 && takenBack_.erase(hold) != 0;
}

void DownloadHandOver::Release(TargetHold& hold) noexcept {
  if (hold.hold_ == 0) {
    return;
  }
  const CriticalSectionLock lock(lock_);
  takenBack_.erase(hold.hold_);
  ledger_.Close(hold.hold_);
}

void DownloadHandOver::SayDropped(const std::vector<ClientAddressKey>& addresses) {
  for (const ClientAddressKey& address : addresses) {
    SayOnce(dropsSaid_, address,
            "dropped: its address held the most of the targets waiting for the download manager "
            "while others asked");
  }
}

void DownloadHandOver::SayOnce(SaidOnce<ClientAddressKey>& said, const ClientAddressKey& address,
                               const char* what) {
  switch (said.Hear(address)) {
    case SaidOnce<ClientAddressKey>::Heard::kFirst:
      LogMessage(kCriticalChannel)
          << "Download targets from " << address.Text().Text() << " " << UText<UTF8>(what);
      break;
    case SaidOnce<ClientAddressKey>::Heard::kFirstRefused:
      LogMessage(kCriticalChannel) << "Download targets from other addresses than the first "
                                   << kAddressesSaid << " named " << UText<UTF8>(what);
      break;
    case SaidOnce<ClientAddressKey>::Heard::kAgain:
    case SaidOnce<ClientAddressKey>::Heard::kRefused:
      break;
  }
}

void DownloadHandOver::RequestDownloads(const std::vector<DownloadRequestTarget>& targets,
                                        QueueMode mode) {
  const CriticalSectionLock hold(lock_);
  for (const DownloadRequestTarget& target : targets) {
    queueRequests_.emplace(target, mode);
  }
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

DownloadHandOver::HeldRequests DownloadHandOver::TakeHeldRequests(std::size_t most) {
  std::vector<Held> taken;
  {
    const CriticalSectionLock lock(lock_);
    std::size_t count = 0;
    while (!held_.empty()) {
      auto address = lastTaken_ ? held_.upper_bound(*lastTaken_) : held_.begin();
      if (address == held_.end()) {
        address = held_.begin();
      }
      const auto first = address->second.begin();
      const std::size_t targets = first->second.submitted.size() + first->second.cached.size();
      if (count != 0 && count + targets > most) {
        break;
      }
      count += targets;
      taken.push_back(std::move(first->second));
      ledger_.Close(first->first);
      heldAt_.erase(first->first);
      address->second.erase(first);
      lastTaken_ = address->first;
      if (address->second.empty()) {
        held_.erase(address);
      }
    }
  }
  HeldRequests requests;
  for (Held& held : taken) {
    requests.submitted.insert(held.submitted.begin(), held.submitted.end());
    requests.cached.insert(held.cached.begin(), held.cached.end());
  }
  return requests;
}

std::set<DownloadHandOver::QueueRequest> DownloadHandOver::TakeQueueRequests(std::size_t most) {
  std::set<QueueRequest> taken;
  const CriticalSectionLock hold(lock_);
  if (queueRequests_.size() <= most) {
    taken.swap(queueRequests_);
    return taken;
  }
  for (std::size_t moved = 0; moved < most; ++moved) {
    taken.insert(taken.end(), queueRequests_.extract(queueRequests_.begin()));
  }
  return taken;
}

std::vector<CompletedDownload> DownloadHandOver::TakeCompleted() { return Take(completed_); }

void DownloadHandOver::ForgetAction(std::uint32_t actionID) {
  const auto ofAction = [actionID](const DownloadRequestTarget& target) {
    return target.ActionID() == actionID;
  };
  const CriticalSectionLock hold(lock_);
  for (auto& address : held_) {
    for (auto& held : address.second) {
      std::erase_if(held.second.submitted, ofAction);
      std::erase_if(held.second.cached, ofAction);
    }
  }
  std::erase_if(queueRequests_,
                [&ofAction](const QueueRequest& request) { return ofAction(request.first); });
}
