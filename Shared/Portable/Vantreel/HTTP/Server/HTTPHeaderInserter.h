#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The header of the server's HSTS policy, which every answer of a plug-in carries.
inline constexpr UText<UTF8> kStrictTransportSecurityHeader = "Strict-Transport-Security";
inline constexpr UText<UTF8> kStrictTransportSecurityValue = "max-age=31536000; includeSubDomains";

// Puts headers of the server's own into every response that passes through it: right after the
// status line, each header of its map and then, unless the map has one, "Strict-Transport-Security:
// max-age=31536000; includeSubDomains"; as the head ends (Body), "Date" (AnswerDateText of the
// current time; none when the clock cannot be shown) unless the response gave its own (a parent's
// answer passed on keeps the parent's); everything else passes to the target unchanged. Plug-ins
// write their answers through one (HTTPPlugInInterface::ResponseReceiver), so no answer of theirs
// goes without the policy.
// Ownership: borrows the target and the map, which must outlive it. Threads: the request's thread.
class HTTPHeaderInserter : public HTTPResponseReceiver {
 public:
  HTTPHeaderInserter(HTTPResponseReceiver& target, const HTTPHeaderMap& headers) noexcept
      : target_(target), headers_(headers) {}

  void Status(std::int32_t code, UText<UTF8> reason) override;
  DataReceiver& Header(UText<UTF8> name) override;
  void EndHeader() override { target_.EndHeader(); }
  DataReceiver& Body() override;
  void End() override { target_.End(); }

 private:
  HTTPResponseReceiver& target_;
  const HTTPHeaderMap& headers_;
  // The response gave a "Date" of its own, or the head ended.
  bool dated_ = false;
};
