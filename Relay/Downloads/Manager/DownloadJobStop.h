#pragma once
#include <atomic>
#include <cstdint>

#include "Shared/Portable/Vantreel/Threads/Interruptor.h"

class ThreadInterruptor;

// What a job's transfer tells the manager as it goes, so that the manager can tell a transfer
// that moves from one that crawls, and one whose bytes a take-back would throw away: the bytes it
// received, and of the body under way where its file ends, the most it may reach and whether its
// source sent the whole file to an attempt that asked for a range (it ignores Range: a take-back
// would begin it again from byte 0). Threads: the transfer's thread writes, the manager's round
// reads.
class DownloadJobProgress {
 public:
  // A body begins: its file ends at `fileEnd`, may reach `mostBytes`; `rangeIgnored` as above.
  void NoteBody(bool rangeIgnored, std::uint64_t fileEnd, std::uint64_t mostBytes) noexcept {
    rangeIgnored_ = rangeIgnored;
    fileEnd_ = fileEnd;
    mostBytes_ = mostBytes;
  }
  // `bytes` more of the body were written.
  void NoteWritten(std::uint64_t bytes) noexcept {
    received_ += bytes;
    fileEnd_ += bytes;
  }

  std::uint64_t Received() const noexcept { return received_; }
  bool RangeIgnored() const noexcept { return rangeIgnored_; }
  // What the body under way has still to bring (0 before any body).
  std::uint64_t Left() const noexcept {
    const std::uint64_t end = fileEnd_;
    const std::uint64_t most = mostBytes_;
    return most > end ? most - end : 0;
  }

 private:
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> fileEnd_{0};
  std::atomic<std::uint64_t> mostBytes_{0};
  std::atomic<bool> rangeIgnored_{false};
};

// The stop check of one download job's transfer, and what the transfer tells its job
// (DownloadJobProgress): it stops when the manager's interruptor does (the manager stops or
// resets), or when the job alone is stopped (the jobs' ledger took it back for another
// requester's, or it crawled while another network's job waited). Ownership: shared by the
// manager's record of the job and the transfer, so that either may end first; borrows the
// manager's interruptor, which outlives every transfer. Threads: any thread may stop it; checked
// on the transfer's.
class DownloadJobStop : public Interruptor, public DownloadJobProgress {
 public:
  explicit DownloadJobStop(ThreadInterruptor& manager) noexcept : manager_(manager) {}

  void RequestStop() noexcept { stopped_ = true; }
  // Raises StopRequest once the manager or the job was stopped.
  void CheckForStop() override;

 private:
  ThreadInterruptor& manager_;
  std::atomic<bool> stopped_{false};
};
