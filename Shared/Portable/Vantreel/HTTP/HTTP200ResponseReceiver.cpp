/*
 * Accepts a response by its status alone, throwing from Status to stop any other, and starts with
 * a body receiver that discards.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTP200ResponseReceiver.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"

HTTP200ResponseReceiver::HTTP200ResponseReceiver() noexcept
    : body_(&IgnoreDataReceiver::Instance()) {}

void HTTP200ResponseReceiver::Status(std::int32_t code, UText<UTF8> reason) {
  // Other success codes, such as 204 or 206, are refused too.
  if (code != 200) {
    throw UnexpectedHTTPResponse(code, reason);
  }
}

DataReceiver& HTTP200ResponseReceiver::Header(UText<UTF8>) {
  return IgnoreDataReceiver::Instance();
}
