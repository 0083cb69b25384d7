#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// Sends one stream to two receivers: Begin, each Write and End go to the first output, then to the
// second. When the first throws, the second is not called for that step. Subclasses (report
// writers) point the outputs at receivers of their own and may override the three calls.
// Ownership: both outputs are borrowed and set before Begin; they must outlive the tee.
class DataTee2 : public DataReceiver {
 public:
  DataTee2() noexcept = default;
  DataTee2(DataReceiver& first, DataReceiver& second) noexcept : first_(&first), second_(&second) {}
  void Attach(DataReceiver& first, DataReceiver& second) noexcept {
    first_ = &first;
    second_ = &second;
  }

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 protected:
  DataReceiver& FirstOutput() const noexcept { return *first_; }
  DataReceiver& SecondOutput() const noexcept { return *second_; }

 private:
  DataReceiver* first_ = nullptr;
  DataReceiver* second_ = nullptr;
};
