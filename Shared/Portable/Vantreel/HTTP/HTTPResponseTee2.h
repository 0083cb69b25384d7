#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataTee2.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"

// Sends one response to two receivers. Status, EndHeader and End go to the first, then the second;
// Header and Body ask the second receiver first, then the first, and return a tee that writes to
// the first, then the second. Ownership: both receivers are borrowed and set before Status.
class HTTPResponseTee2 : public HTTPResponseReceiver {
 public:
  HTTPResponseTee2() = default;
  HTTPResponseTee2(HTTPResponseReceiver& first, HTTPResponseReceiver& second) noexcept
      : first_(&first), second_(&second) {}
  void Attach(HTTPResponseReceiver& first, HTTPResponseReceiver& second) noexcept {
    first_ = &first;
    second_ = &second;
  }

  void Status(std::int32_t code, UText<UTF8> reason) override;
  DataReceiver& Header(UText<UTF8> name) override;
  void EndHeader() override;
  DataReceiver& Body() override;
  void End() override;

 private:
  HTTPResponseReceiver* first_ = nullptr;
  HTTPResponseReceiver* second_ = nullptr;
  DataTee2 tee_;
};
