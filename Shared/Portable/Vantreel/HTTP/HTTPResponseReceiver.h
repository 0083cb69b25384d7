#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// An HTTP response as calls: Status; for each header field Header, whose receiver gets the value as
// one stream (Begin, Write..., End), then EndHeader; Body, whose receiver gets the body as one
// stream; End. The client delivers the answers it receives through it (names lower-cased); the
// server writes its answers through it (HTTPResponseWriter). The base ignores everything: Header
// and Body return IgnoreDataReceiver. Ownership: the receivers returned belong to the response
// receiver and are valid until its next call. Threads: one request's thread.
class HTTPResponseReceiver {
 public:
  virtual ~HTTPResponseReceiver() = default;

  virtual void Status(std::int32_t code, UText<UTF8> reason);
  virtual DataReceiver& Header(UText<UTF8> name);
  virtual void EndHeader();
  virtual DataReceiver& Body();
  virtual void End();
};

// The process-wide response receiver of the base class, which ignores everything. Threads: it has
// no state, so all threads may use it at once.
HTTPResponseReceiver& IgnoringHTTPResponseReceiver();
