/*
 * Gives every response call a default that does nothing, so a derived receiver overrides only the
 * calls it needs.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"

void HTTPResponseReceiver::Status(std::int32_t, UText<UTF8>) {}

DataReceiver& HTTPResponseReceiver::Header(UText<UTF8>) { return IgnoreDataReceiver::Instance(); }

void HTTPResponseReceiver::EndHeader() {}

DataReceiver& HTTPResponseReceiver::Body() { return IgnoreDataReceiver::Instance(); }

void HTTPResponseReceiver::End() {}

HTTPResponseReceiver& IgnoringHTTPResponseReceiver() {
  // Built on first use, which C++ makes safe across threads.
  static HTTPResponseReceiver instance;
  return instance;
}
