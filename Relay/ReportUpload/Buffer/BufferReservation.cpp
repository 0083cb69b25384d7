#include "Relay/ReportUpload/Buffer/BufferReservation.h"

#include <poll.h>

#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/Buffer/BufferTreeWalk.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

BufferReservation::BufferReservation(BufferReservation&& other) noexcept
    : usage_(other.usage_),
      maxCount_(other.maxCount_),
      maxBytes_(other.maxBytes_),
      client_(other.client_),
      writesIntoTree_(other.writesIntoTree_),
      end_(other.end_),
      stop_(other.stop_),
      fileHold_(other.fileHold_),
      hold_(other.hold_),
      files_(other.files_),
      published_(std::move(other.published_)),
      publishedBytes_(other.publishedBytes_) {
  other.usage_ = nullptr;
}

BufferReservation::~BufferReservation() {
  if (usage_ == nullptr) {
    return;
  }
  Release();
  CriticalSectionLock hold(usage_->valueLock_);
  usage_->files_.Close(fileHold_);
  usage_->bytes_.Close(hold_);
  usage_->RoomFreedLocked();
}

bool BufferReservation::WasTakenBackLocked() const noexcept {
  return usage_->files_.WasTakenBack(fileHold_) || usage_->bytes_.WasTakenBack(hold_);
}

bool BufferReservation::WasTakenBack() {
  CriticalSectionLock hold(usage_->valueLock_);
  return WasTakenBackLocked();
}

bool BufferReservation::TryGrow(std::uint64_t files, std::uint64_t bytes) {
  bool waited = false;
  return Take(files, bytes, false, waited);
}

void BufferReservation::UnclaimLocked() noexcept {
  usage_->files_.Unclaim(fileHold_);
  usage_->bytes_.Unclaim(hold_);
}

bool BufferReservation::Take(std::uint64_t files, std::uint64_t bytes, bool ahead, bool& waited) {
  BufferDirectoryUsage& usage = *usage_;
  HoldLedger& fileLedger = usage.files_;
  HoldLedger& ledger = usage.bytes_;
  Clock& clock = CurrentClock();
  const std::int64_t deadline = clock.DeadlineAfter(BufferDirectoryUsage::kRoomWait);
  waited = false;
  for (;;) {
    {
      CriticalSectionLock hold(usage.valueLock_);
      if (WasTakenBackLocked()) {
        UnclaimLocked();
        return false;
      }
      const std::uint64_t spare = ahead ? 0 : ledger.Spare(hold_);
      const std::uint64_t more = bytes > spare ? bytes - spare : 0;
      const auto judge = [this](HoldLedger& which, HoldLedger::HoldId asking, std::uint64_t units,
                                std::uint64_t room) {
        HoldLedger::Plan plan;
        plan.admitted = units == 0;
        return plan.admitted ? plan
                             : which.Judge(client_, units, room, HoldLedger::Admission::kNow,
                                           asking);
      };
      const HoldLedger::Plan filePlan =
          judge(fileLedger, fileHold_, files, usage.FileRoom(maxCount_));
      const HoldLedger::Plan bytePlan = judge(ledger, hold_, more, usage.ByteRoom(maxBytes_));
      if (filePlan.admitted && bytePlan.admitted) {
        if (waited) {
          UnclaimLocked();
          usage.RoomFreedLocked();
        }
        const auto tell = [&](const char* what, HoldLedger& which) {
          return [&usage, &which, this, what](HoldLedger::HoldId victim,
                                              std::uint64_t units) noexcept {
            usage.lines_.TakenBack(which.AddressOf(victim), client_, units, what);
          };
        };
        fileLedger.Carry(filePlan, tell("files", fileLedger));
        ledger.Carry(bytePlan, tell("bytes", ledger));
        CountLocked(files, bytes, ahead);
        return true;
      }
      const bool mayWait = (filePlan.admitted || filePlan.awaits) &&
                           (bytePlan.admitted || bytePlan.awaits) &&
                           clock.MonotonicMicroseconds() < deadline;
      if (!mayWait) {
        if (waited) {
          UnclaimLocked();
          usage.RoomFreedLocked();
        }
        return false;
      }
      // What the bigger holders' reports give back as the forwarder sends them on is this
      // request's first: claimed while it waits.
      if (!filePlan.admitted) {
        fileLedger.Claim(fileHold_, files);
      }
      if (!bytePlan.admitted) {
        ledger.Claim(hold_, more);
      }
      waited = true;
      usage.roomFreed_.Reset();
    }
    pollfd polls[3] = {{usage.roomFreed_.Descriptor(), POLLIN, 0},
                       {end_ != nullptr ? end_->Descriptor() : -1, POLLIN, 0},
                       {stop_ != nullptr ? stop_->Descriptor() : -1, POLLIN, 0}};
    clock.PollUntil(polls, 3, deadline);
    if (polls[2].revents != 0) {
      // The service stops: the claim goes, and the request ends as a stopped server's requests do.
      CriticalSectionLock hold(usage.valueLock_);
      UnclaimLocked();
      usage.RoomFreedLocked();
      throw HTTPPlugInAbortException();
    }
  }
}

void BufferReservation::CountLocked(std::uint64_t files, std::uint64_t bytes, bool ahead) {
  BufferDirectoryUsage& usage = *usage_;
  HoldLedger& fileLedger = usage.files_;
  HoldLedger& ledger = usage.bytes_;
  if (ahead) {
    ledger.AddSpare(hold_, bytes);
    return;
  }
  const std::uint64_t used = ledger.UseSpare(hold_, bytes);
  ledger.AddFixed(hold_, bytes - used);
  if (writesIntoTree_) {
    // In the walked tree at once: the buffer's own count until a walk finds them.
    usage.counts_.Admit(files, bytes);
    ledger.LowerFixed(hold_, bytes);
  } else {
    fileLedger.AddFixed(fileHold_, files);
    files_ += files;
  }
  if (files != 0 || bytes != 0) {
    ledger.NoteUseful(hold_);
    fileLedger.NoteUseful(fileHold_);
  }
}

void BufferReservation::Publish(const FileLocation& report, std::uint64_t bytes) noexcept {
  BufferDirectoryUsage& usage = *usage_;
  const std::uint64_t key = BufferTreeWalk::KeyOf(report);
  CriticalSectionLock hold(usage.valueLock_);
  if (files_ == 0) {
    return;
  }
  --files_;
  try {
    published_.emplace_back(key, bytes);
  } catch (const std::exception&) {
    // Not noted as this address's: it counts as the request's until it ends, then as nobody's.
    published_.emplace_back();
    return;
  }
  // In the tree now, where a walk or the admitted count has it (also when the request was taken
  // back meanwhile, until it withdraws it); it stays the request's units meanwhile.
  publishedBytes_ += bytes;
  usage.counts_.Publish(bytes);
  usage.bytes_.NoteUseful(hold_);
  usage.files_.NoteUseful(fileHold_);
}

bool BufferReservation::HandOver() noexcept {
  {
    CriticalSectionLock hold(usage_->valueLock_);
    if (WasTakenBackLocked()) {
      return false;
    }
  }
  Release();
  return true;
}

void BufferReservation::Release() noexcept {
  BufferDirectoryUsage& usage = *usage_;
  CriticalSectionLock hold(usage.valueLock_);
  if (published_.empty()) {
    return;
  }
  const std::uint64_t files = published_.size();
  // Its address's from now, as far as they can be noted; the rest the buffer's own count has.
  for (const auto& [key, bytes] : published_) {
    if (key == 0) {
      continue;
    }
    try {
      usage.posted_.Note(key, {{client_, 1, bytes}}, usage.counts_.WalksBegun());
    } catch (const std::exception&) {
      // Nobody's, as after a restart.
    }
  }
  usage.files_.LowerFixed(fileHold_, files);
  usage.bytes_.LowerFixed(hold_, publishedBytes_);
  usage.counts_.Unpublish(files, publishedBytes_);
  published_.clear();
  publishedBytes_ = 0;
}

void BufferReservation::Withdraw() noexcept {
  BufferDirectoryUsage& usage = *usage_;
  CriticalSectionLock hold(usage.valueLock_);
  usage.counts_.Forget(published_.size(), publishedBytes_);
  usage.files_.LowerFixed(fileHold_, published_.size());
  usage.bytes_.LowerFixed(hold_, publishedBytes_);
  usage.counts_.Unpublish(published_.size(), publishedBytes_);
  published_.clear();
  publishedBytes_ = 0;
  usage.RoomFreedLocked();
}

std::uint64_t BufferReservation::AheadBytes() {
  CriticalSectionLock hold(usage_->valueLock_);
  return usage_->bytes_.Spare(hold_);
}

bool BufferReservation::IsUseless() {
  CriticalSectionLock hold(usage_->valueLock_);
  return usage_->bytes_.IsUseless(hold_);
}
