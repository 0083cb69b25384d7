#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// Lets several sources write one after another into a receiver that its owner begins and ends once:
// Write goes to the target, Begin and End do nothing. Ownership: the target is borrowed, set after
// construction, and must outlive the appender.
class DataAppender : public DataReceiver {
 public:
  DataAppender() noexcept = default;
  explicit DataAppender(DataReceiver& target) noexcept : target_(&target) {}
  void SetTarget(DataReceiver& target) noexcept { target_ = &target; }

  void Begin() override {}
  void Write(const char* begin, const char* end) override { target_->Write(begin, end); }
  void End() override {}

 private:
  DataReceiver* target_ = nullptr;
};
