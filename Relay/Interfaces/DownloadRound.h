#pragma once
#include <cstdint>

// The download manager's round as the gather loop runs it, once per pass.
// Ownership: borrowed; the owner outlives the gather loop's thread. Threads: the gather loop's.
class DownloadRound {
 public:
  virtual ~DownloadRound() = default;
  // One round of download work; its failure raises to the loop, which logs it.
  virtual void DoWork() = 0;
  // Downloads started whose result has not been handled yet: the loop waits less while any run.
  virtual std::uint32_t InProgressCount() const = 0;
};
