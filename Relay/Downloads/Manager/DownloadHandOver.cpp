/*
 * Passes work from the threads that ask for or finish downloads to the manager's round, through
 * lists guarded by one mutex. A request charges each target to its TargetHold, which takes room
 * from the ledger, then hands over targets and hold together; the round takes both out and closes
 * the hold, which frees the room. Queue requests, results and reset events are not weighed against
 * the room: they are appended and later taken.
 */
#include "Relay/Downloads/Manager/DownloadHandOver.h"

#include <algorithm>
#include <string>

#include "Relay/Downloads/Manager/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

namespace {

// What the heap adds to each block it gives out, and to a node of a container.
constexpr std::uint64_t kAllocationBytes = 32;

}  // namespace

// A target with two digests and a URL of 40 bytes weighs its own size, two digest sizes, 40 bytes
// and 96 of overhead (three allocations). An empty digest list or a missing URL adds no overhead
// either.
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
  // After HandOver the ledger's hold belongs to the waiting entry; closing it here would free the
  // room while its targets still wait.
  if (!handedOver_) {
    handOver_.Release(*this);
  }
}

void DownloadHandOver::TargetHold::Charge(const DownloadRequestTarget& target) {
  used_ += Weight(target);
  if (used_ > granted_) {
    // Rounds the shortfall up to whole blocks: a first target of 350 bytes takes one block of
    // 65,536, one of 70,000 takes two. Targets that fit in what was granted never reach the ledger
    // or its lock.
    const std::uint64_t blocks = (used_ - granted_ + kBlockBytes - 1) / kBlockBytes;
    // May throw, so granted_ grows only afterwards and counts nothing but room the ledger gave.
    handOver_.TakeRoom(*this, blocks * kBlockBytes);
    granted_ += blocks * kBlockBytes;
  }
}

void DownloadHandOver::TargetHold::HandOver(std::vector<DownloadRequestTarget> submitted,
                                            std::vector<DownloadRequestTarget> cached) {
  const CriticalSectionLock lock(handOver_.lock_);
  handedOver_ = true;
  // With no targets there is no entry for the round to take, so nothing later would close the
  // hold.
  if (submitted.empty() && cached.empty()) {
    handOver_.ledger_.Close(hold_);
    return;
  }
  // A request with targets took room for them, and so holds.
  handOver_.held_.Add(client_, Held{hold_, std::move(submitted), std::move(cached)});
}

void DownloadHandOver::TakeRoom(TargetHold& hold, std::uint64_t bytes) {
  bool admitted = false;
  {
    // Judging and adding stay under one lock, else two requests could both be admitted to the same
    // free room.
    const CriticalSectionLock lock(lock_);
    // Kept holds: the judgement takes nothing back for it. The hold opens with its first block, so
    // that a request refused at its first leaves nothing behind.
    admitted = ledger_.Judge(hold.client_, bytes, roomBytes_,
                             HoldLedger::Admission::kKeepingReserve)
                   .admitted;
    if (admitted) {
      if (hold.hold_ == 0) {
        hold.hold_ = ledger_.OpenKept(hold.client_);
      }
      ledger_.AddFixed(hold.hold_, bytes);
    }
  }
  // The lock is free again from here, so that writing the log keeps no producer or round waiting.
  if (admitted) {
    return;
  }
  const char* const what =
      "refused: the targets waiting for the download manager are at their bound";
  switch (refusalsSaid_.Hear(hold.client_)) {
    case NetworksSaid::Say::kNetwork:
      LogMessage(kCriticalChannel) << "Download targets from "
                                   << UText<UTF8>(AddressNetworks::WidestText(hold.client_)) << " "
                                   << UText<UTF8>(what);
      break;
    case NetworksSaid::Say::kOthers:
      LogMessage(kCriticalChannel) << "Download targets from other networks than the first "
                                   << NetworksSaid::kNetworksNamed << " named "
                                   << UText<UTF8>(what);
      break;
    case NetworksSaid::Say::kNothing:
      break;
  }
  // Blocks granted to the request earlier stay with its hold until the TargetHold is destroyed.
  throw DownloadTargetsRefused();
}

void DownloadHandOver::Release(TargetHold& hold) noexcept {
  // No block was ever granted, so the ledger has nothing to close.
  if (hold.hold_ == 0) {
    return;
  }
  const CriticalSectionLock lock(lock_);
  ledger_.Close(hold.hold_);
}

void DownloadHandOver::RequestDownloads(const std::vector<DownloadRequestTarget>& targets,
                                        QueueMode mode, const ClientAddressKey& requester) {
  const CriticalSectionLock hold(lock_);
  for (const DownloadRequestTarget& target : targets) {
    queueRequests_.emplace(QueueRequest(target, mode), requester);
  }
}

void DownloadHandOver::RequestReset(Event& done) {
  const CriticalSectionLock hold(lock_);
  // Only the address is kept: the event must live until the round has taken and set it.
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
  std::vector<std::pair<ClientAddressKey, Held>> taken;
  {
    const CriticalSectionLock lock(lock_);
    std::size_t count = 0;
    while (const Held* next = held_.Next()) {
      const std::size_t targets = next->submitted.size() + next->cached.size();
      // With `most` 100 and requests of 60, 30 and 20 targets, the first two go and the third
      // waits, as 110 would pass the bound. The test of `count` lets a first request larger than
      // `most` through, which would otherwise block the list for good.
      if (count != 0 && count + targets > most) {
        break;
      }
      count += targets;
      taken.push_back(*held_.Take());
      // The room is free as soon as the round has the targets, not when it has dealt with them.
      ledger_.Close(taken.back().second.hold);
    }
  }
  // Copying the targets into the maps needs no shared state, so it runs without the lock.
  HeldRequests requests;
  for (const auto& [address, held] : taken) {
    for (const DownloadRequestTarget& target : held.submitted) {
      requests.submitted.emplace(target, address);
    }
    for (const DownloadRequestTarget& target : held.cached) {
      requests.cached.emplace(target, address);
    }
  }
  return requests;
}

std::map<DownloadHandOver::QueueRequest, ClientAddressKey> DownloadHandOver::TakeQueueRequests(
    std::size_t most) {
  std::map<QueueRequest, ClientAddressKey> taken;
  const CriticalSectionLock hold(lock_);
  if (queueRequests_.size() <= most) {
    taken.swap(queueRequests_);
    return taken;
  }
  for (std::size_t moved = 0; moved < most; ++moved) {
    // Nodes leave in key order, so the end is the right hint for each, and extract moves them
    // without copying a target.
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
  // A request emptied here keeps its entry and its hold; TakeHeldRequests later counts it as 0
  // targets and closes the hold.
  held_.ForEach([&ofAction](const ClientAddressKey&, Held& held) {
    std::erase_if(held.submitted, ofAction);
    std::erase_if(held.cached, ofAction);
  });
  std::erase_if(queueRequests_,
                [&ofAction](const auto& request) { return ofAction(request.first.first); });
}

std::size_t DownloadHandOver::HoldingNetworksForTest() {
  const CriticalSectionLock hold(lock_);
  return ledger_.NetworkCountForTest();
}
