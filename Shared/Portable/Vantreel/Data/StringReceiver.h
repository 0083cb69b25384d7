#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// Collects a byte stream into a caller's std::string: Begin empties it, Write appends, End does
// nothing. May be begun again. Ownership: the string is borrowed and must outlive the receiver.
class StringReceiver : public DataReceiver {
 public:
  StringReceiver() noexcept = default;
  explicit StringReceiver(std::string& target) noexcept : target_(&target) {}
  void SetTarget(std::string& target) noexcept { target_ = &target; }

  void Begin() override { target_->clear(); }
  void Write(const char* begin, const char* end) override {
    if (end > begin) {
      target_->append(begin, end);
    }
  }
  void End() override {}

 private:
  std::string* target_ = nullptr;
};
