/*
 * Gives each call of a request a default that does nothing or hands out the shared
 * IgnoreDataReceiver instance, so a subclass overrides just the calls it needs.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestReceiver.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"

void HTTPRequestReceiver::RequestLine(UText<UTF8>, UText<UTF8>) {}

DataReceiver& HTTPRequestReceiver::Header(UText<UTF8>) { return IgnoreDataReceiver::Instance(); }

void HTTPRequestReceiver::EndHeader() {}

DataReceiver& HTTPRequestReceiver::Body(std::uint64_t) { return IgnoreDataReceiver::Instance(); }

DataReceiver& HTTPRequestReceiver::Body(std::uint64_t, UText<UTF8>) {
  return IgnoreDataReceiver::Instance();
}

void HTTPRequestReceiver::End() {}
