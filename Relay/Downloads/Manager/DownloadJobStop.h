#pragma once
#include <atomic>

#include "Shared/Portable/Vantreel/Threads/Interruptor.h"

class ThreadInterruptor;

// The stop check of one download job's transfer: it stops when the manager's interruptor does (the
// manager stops or resets), or when the job alone is stopped (the jobs' ledger took it back for
// another requester's). Ownership: shared by the manager's record of the job and the transfer, so
// that either may end first; borrows the manager's interruptor, which outlives every transfer.
// Threads: any thread may stop it; checked on the transfer's.
class DownloadJobStop : public Interruptor {
 public:
  explicit DownloadJobStop(ThreadInterruptor& manager) noexcept : manager_(manager) {}

  void RequestStop() noexcept { stopped_ = true; }
  // Raises StopRequest once the manager or the job was stopped.
  void CheckForStop() override;

 private:
  ThreadInterruptor& manager_;
  std::atomic<bool> stopped_{false};
};
