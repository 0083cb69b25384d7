#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"

// A MessageReceiver that passes header fields on to an HTTPResponseReceiver (Header and EndHeader)
// and ignores the rest (Begin, End, and the body). Ownership: the target is borrowed.
class HeadersToResponse : public MessageReceiver {
 public:
  explicit HeadersToResponse(HTTPResponseReceiver& target) noexcept : target_(&target) {}

  void Begin(std::uint64_t) override {}
  DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) override;
  void EndHeader(std::uint64_t offset) override;
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t) override {}

 private:
  HTTPResponseReceiver* target_;
};

// The fields of a block of header lines as Header and EndHeader calls of the response receiver;
// names arrive lower-cased, continuation lines joined with one space.
void ReadHeaderTextIntoResponse(HTTPResponseReceiver& response, UText<UTF8> headerText);
