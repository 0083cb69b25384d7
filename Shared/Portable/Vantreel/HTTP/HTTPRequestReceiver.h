#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// An HTTP request as calls: RequestLine; for each header field Header, whose receiver gets the
// value as one stream, then EndHeader; one of the Body calls, whose receiver gets the body as one
// stream of the announced length; End. The client writes its requests into a connection through it.
// The base ignores everything: Header and Body return IgnoreDataReceiver. A subclass that overrides
// one Body overload brings the other into scope ("using HTTPRequestReceiver::Body;") or overrides
// both. Ownership: the receivers returned belong to the request receiver and are valid until its
// next call. Threads: one request's thread.
class HTTPRequestReceiver {
 public:
  virtual ~HTTPRequestReceiver() = default;

  virtual void RequestLine(UText<UTF8> method, UText<UTF8> url);
  virtual DataReceiver& Header(UText<UTF8> name);
  virtual void EndHeader();
  virtual DataReceiver& Body(std::uint64_t length);
  virtual DataReceiver& Body(std::uint64_t length, UText<UTF8> contentType);
  virtual void End();
};
