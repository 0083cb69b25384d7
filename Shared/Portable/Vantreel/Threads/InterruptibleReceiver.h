#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"

// A pipeline stage that checks for a stop before passing anything on: Begin, each Write and End
// first call the interruptor's CheckForStop, then the same operation of the target, so a
// StopRequest leaves before the target sees the call. End then detaches both, so the stage is
// attached again before each stream. Ownership: both are borrowed and must outlive the stream.
// Used unattached, it raises RequirementFailure. Threads: the thread that drives the pipeline.
class InterruptibleReceiver : public DataReceiver {
 public:
  InterruptibleReceiver() noexcept = default;
  InterruptibleReceiver(Interruptor& interruptor, DataReceiver& target) noexcept
      : interruptor_(&interruptor), target_(&target) {}

  void Attach(Interruptor& interruptor, DataReceiver& target) noexcept {
    interruptor_ = &interruptor;
    target_ = &target;
  }

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  // A stop raised here leaves the target without its End and this stage attached.
  void End() override;

 private:
  void CheckForStop();

  Interruptor* interruptor_ = nullptr;
  DataReceiver* target_ = nullptr;
};
