#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Threads/BackgroundWorker.h"

// A scoped pause of a BackgroundWorker (the relay holds one while it switches its parent): the
// worker's RequestPause when made, a resume when it goes, each waiting up to the seconds for the
// acknowledgement; the answers are not used. The worker is borrowed and must outlive the pause.
// Threads: one owning thread.
class BackgroundWorkerPause {
 public:
  BackgroundWorkerPause(BackgroundWorker& worker, std::uint32_t seconds);
  BackgroundWorkerPause(const BackgroundWorkerPause&) = delete;
  BackgroundWorkerPause& operator=(const BackgroundWorkerPause&) = delete;
  ~BackgroundWorkerPause();

 private:
  BackgroundWorker& worker_;
  std::uint32_t seconds_;
};
