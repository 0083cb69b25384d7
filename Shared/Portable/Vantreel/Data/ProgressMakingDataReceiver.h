#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/ProgressReceiver.h"

// A stage that forwards a stream unchanged and reports its progress against an expected total:
// 0.0 at Begin, then after each Write the bytes so far divided by the total (above 1.0 when more
// arrives than expected). With an expected total of 0 every Write reports 1.0.
// Ownership: borrows the next receiver and the progress receiver; both must outlive this stage.
class ProgressMakingDataReceiver : public DataReceiver {
 public:
  ProgressMakingDataReceiver(DataReceiver& next, ProgressReceiver& progress,
                             std::uint64_t expectedBytes) noexcept
      : next_(&next), progress_(&progress), expected_(expectedBytes) {}

  void SetExpectedBytes(std::uint64_t expectedBytes) noexcept { expected_ = expectedBytes; }

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override { next_->End(); }

 private:
  DataReceiver* next_;
  ProgressReceiver* progress_;
  std::uint64_t received_ = 0;
  std::uint64_t expected_;
};
