#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HttpHandlerBase.h"

// The body sink of a handler: Begin, Write and End become BodyBegin, BodyData and BodyEnd.
// Ownership: the handler is borrowed and must outlive the receiver.
class HttpHandlerDataReceiver : public DataReceiver {
 public:
  explicit HttpHandlerDataReceiver(HttpHandlerBase& handler) noexcept : handler_(&handler) {}

  void Begin() override { handler_->BodyBegin(); }
  void Write(const char* begin, const char* end) override { handler_->BodyData(begin, end); }
  void End() override { handler_->BodyEnd(); }

 private:
  HttpHandlerBase* handler_;
};
