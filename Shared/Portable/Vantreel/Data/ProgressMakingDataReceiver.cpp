/*
 * Calls the next receiver before the progress one, so a throw from the next receiver leaves that
 * step unreported.
 */
#include "Shared/Portable/Vantreel/Data/ProgressMakingDataReceiver.h"

void ProgressMakingDataReceiver::Begin() {
  next_->Begin();
  received_ = 0;
  progress_->Progress(0.0);
}

void ProgressMakingDataReceiver::Write(const char* begin, const char* end) {
  next_->Write(begin, end);
  if (end > begin) {
    received_ += static_cast<std::uint64_t>(end - begin);
  }
  progress_->Progress(
      expected_ == 0 ? 1.0 : static_cast<double>(received_) / static_cast<double>(expected_));
}
