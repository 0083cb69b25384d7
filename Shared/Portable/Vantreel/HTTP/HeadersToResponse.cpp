/*
 * Feeds a block of header lines through a line splitter and a field parser into a response
 * receiver.
 */
#include "Shared/Portable/Vantreel/HTTP/HeadersToResponse.h"

#include "Shared/Portable/Vantreel/Data/HeaderMaker.h"
#include "Shared/Portable/Vantreel/Data/IgnoreLineReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"

DataReceiver& HeadersToResponse::Header(std::uint64_t, UText<UTF8> name) {
  return target_->Header(name);
}

void HeadersToResponse::EndHeader(std::uint64_t) { target_->EndHeader(); }

// Lines after a blank line count as body and are dropped here.
LineReceiver& HeadersToResponse::Body(std::uint64_t) { return IgnoreLineReceiver::Instance(); }

void ReadHeaderTextIntoResponse(HTTPResponseReceiver& response, UText<UTF8> headerText) {
  // Each stage refers to the one declared before it, so the order must stay.
  HeadersToResponse headers(response);
  HeaderMaker fields(headers);
  LineMaker lines(fields);
  ReceiveWholeData(lines, headerText);
}
