/*
 * Runs one shared check ahead of each forwarded call; since the check requires both pointers, a
 * detached stage fails there.
 */
#include "Shared/Portable/Vantreel/Threads/InterruptibleReceiver.h"

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"

void InterruptibleReceiver::CheckForStop() {
  VYD_REQUIRE(interruptor_ != nullptr && target_ != nullptr);
  interruptor_->CheckForStop();
}

void InterruptibleReceiver::Begin() {
  CheckForStop();
  target_->Begin();
}

void InterruptibleReceiver::Write(const char* begin, const char* end) {
  CheckForStop();
  target_->Write(begin, end);
}

void InterruptibleReceiver::End() {
  CheckForStop();
  target_->End();
  // Reached only when the target's End returned; if it raised, the stage stays attached.
  interruptor_ = nullptr;
  target_ = nullptr;
}
