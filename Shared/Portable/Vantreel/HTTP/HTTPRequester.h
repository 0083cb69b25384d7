#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/HTTP/BoundedAnswer.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"

// The interface through which every client request of the relay goes: one Request sends one request
// and delivers the whole answer to a response receiver on the caller's thread. Request is the seam
// where every request gets its bounds (AnswerBounds: an answer limit, a least rate, a deadline;
// BoundedAnswer.h), whatever carries it: it wraps the receiver and the request body in them and
// hands both to Transport, which implementers provide. This base's transport sends each request
// on a sender of its own (SendHTTPRequestOnce) with the options unchanged; the requester towards
// the parent provides its own, and so does every fake. The convenience operations are each one
// Request call on the same object. So a request with default options reads at most a 1 MiB answer
// at a least rate, whoever the requester is, and a recorded answer keeps no more body than the
// options' answer limit. Failures of the transfer (curl::Error, HTTPAnswerTooLarge and the others
// of HTTPRequestSender.h), StopRequest and the header size limit reach the caller; a status is an
// error only for the recording operations (those returning an HTTPResponse), where any code but
// 200 raises UnexpectedHTTPResponse.
// Threads: may be called from several threads at once; the base keeps no state.
class HTTPRequester {
 public:
  virtual ~HTTPRequester() = default;

  // `interruptor`, `downstream` and `tlsPolicy` mean something to the parent requester only (null:
  // its own interruptor; downstream: towards a child rather than the parent; tlsPolicy: TLS 1.2
  // only when the current client certificate is used); the base ignores them.
  void Request(UText<UTF8> method, CopiedUString<UTF8> url, HTTPResponseReceiver& receiver,
               DataReader& body, std::uint64_t bodyLength, const HTTPHeaderMap& headers,
               Interruptor* interruptor, bool downstream, bool tlsPolicy,
               const HTTPRequestOptions& options);

  // A GET with default options, recorded.
  HTTPResponse SendGetForText(UText<UTF8> url, bool downstream, const HTTPHeaderMap& headers);
  // A GET into the caller's receiver, which gets every status.
  void SendGetRequest(UText<UTF8> url, HTTPResponseReceiver& receiver, const HTTPHeaderMap& headers,
                      Interruptor* interruptor, bool tlsPolicy, const HTTPRequestOptions& options);
  // A POST of the whole file (its size as the length), recorded. File errors (FileNotFoundError,
  // ...) when it cannot be opened or sized.
  HTTPResponse SendPostFromFile(UText<UTF8> url, const FileLocation& file,
                                const HTTPHeaderMap& headers, const HTTPRequestOptions& options);
  // A POST of the bytes, recorded.
  HTTPResponse SendPostForText(UText<UTF8> url, UText<UTF8> body, const HTTPHeaderMap& headers,
                               Interruptor* interruptor, bool downstream,
                               const HTTPRequestOptions& options);
  // A POST of the bytes into the caller's receiver, which gets every status.
  void SendPostRequest(UText<UTF8> url, UText<UTF8> body, HTTPResponseReceiver& receiver,
                       const HTTPHeaderMap& headers, Interruptor* interruptor,
                       const HTTPRequestOptions& options = HTTPRequestOptions());

 protected:
  // Carries one request: the answer to `answer`, the body read from `answer.RequestBody()`. Called
  // by Request only, with the caller's arguments otherwise unchanged; a transport that hands the
  // request to another requester calls that one's Request (its bounds are then applied twice,
  // which is harmless: the inner ones are the same or tighter). The base sends it on a sender of
  // its own.
  virtual void Transport(UText<UTF8> method, CopiedUString<UTF8> url, BoundedAnswer& answer,
                         std::uint64_t bodyLength, const HTTPHeaderMap& headers,
                         Interruptor* interruptor, bool downstream, bool tlsPolicy,
                         const HTTPRequestOptions& options);
};
