#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"

// A response receiver for callers that accept only a 200: Status raises UnexpectedHTTPResponse
// (code, reason) for any other code, before a byte of the body is passed on; header values are
// ignored; the body goes to the receiver its user set (ignored until one is set). The recording
// requests put it inside their HTTPResponseMaker.
// Ownership: the body receiver is borrowed and must outlive the response. Threads: one request's.
class HTTP200ResponseReceiver : public HTTPResponseReceiver {
 public:
  HTTP200ResponseReceiver() noexcept;
  void SetBodyReceiver(DataReceiver& body) noexcept { body_ = &body; }

  void Status(std::int32_t code, UText<UTF8> reason) override;
  DataReceiver& Header(UText<UTF8> name) override;
  void EndHeader() override {}
  DataReceiver& Body() override { return *body_; }
  void End() override {}

 private:
  DataReceiver* body_;
};
