/*
 * Turns GET and POST calls into requests that share one path: each convenience operation picks a
 * body reader and a receiver and calls Request, which wraps both in a BoundedAnswer for the
 * virtual Transport. Operations that return an HTTPResponse put a Recorder at the receiving end
 * and move the response out once Request has returned; the others pass the caller's receiver
 * through. Readers, recorders and the BoundedAnswer are locals of the call, so a Transport must be
 * finished with them when it returns.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/EmptyDataReader.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/HTTP/HTTP200ResponseReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "Shared/Portable/Vantreel/HTTP/SendHTTPRequest.h"

namespace {

// Records the answer into a response whose status must be 200; the seam keeps it within the
// request's answer limit.
struct Recorder {
  HTTPResponse response;
  HTTP200ResponseReceiver only200;
  HTTPResponseMaker maker;
  // The options go unused here: the answer limit is applied by the BoundedAnswer that Request puts
  // in front of the maker.
  explicit Recorder(const HTTPRequestOptions&) { maker.SetTarget(only200, response); }
};

}  // namespace

void HTTPRequester::Request(UText<UTF8> method, CopiedUString<UTF8> url,
                            HTTPResponseReceiver& receiver, DataReader& body,
                            std::uint64_t bodyLength, const HTTPHeaderMap& headers,
                            Interruptor* interruptor, bool downstream, bool tlsPolicy,
                            const HTTPRequestOptions& options) {
  // Built before the next call moves `url` away, since its text is needed here.
  BoundedAnswer answer(url.Text(), receiver, body, bodyLength, options);
  Transport(method, std::move(url), answer, bodyLength, headers, interruptor, downstream, tlsPolicy,
            options);
}

// The one `answer` goes in twice, as the source of the request body and as the receiver, so the
// bounds see both directions. The unnamed parameters are ignored.
void HTTPRequester::Transport(UText<UTF8> method, CopiedUString<UTF8> url, BoundedAnswer& answer,
                              std::uint64_t bodyLength, const HTTPHeaderMap& headers, Interruptor*,
                              bool, bool, const HTTPRequestOptions& options) {
  SendHTTPRequestOnce(method, url.Text(), headers, answer.RequestBody(), bodyLength, answer,
                      options);
}

HTTPResponse HTTPRequester::SendGetForText(UText<UTF8> url, bool downstream,
                                           const HTTPHeaderMap& headers) {
  const HTTPRequestOptions options;
  Recorder recorder(options);
  Request("GET", CopiedUString<UTF8>(url), recorder.maker, EmptyDataReader::Instance(), 0, headers,
          nullptr, downstream, true, options);
  // A member of a local is not moved implicitly on return; without std::move the whole response
  // would be copied.
  return std::move(recorder.response);
}

void HTTPRequester::SendGetRequest(UText<UTF8> url, HTTPResponseReceiver& receiver,
                                   const HTTPHeaderMap& headers, Interruptor* interruptor,
                                   bool tlsPolicy, const HTTPRequestOptions& options) {
  Request("GET", CopiedUString<UTF8>(url), receiver, EmptyDataReader::Instance(), 0, headers,
          interruptor, false, tlsPolicy, options);
}

HTTPResponse HTTPRequester::SendPostFromFile(UText<UTF8> url, const FileLocation& file,
                                             const HTTPHeaderMap& headers,
                                             const HTTPRequestOptions& options) {
  WindowsPlatform::FileReadingPath path(file);
  FileReader reader(path, 0);
  Recorder recorder(options);
  // The length announced is the size the reader recorded, settled before the body is read.
  Request("POST", CopiedUString<UTF8>(url), recorder.maker, reader, reader.RecordedSize(), headers,
          nullptr, false, true, options);
  return std::move(recorder.response);
}

HTTPResponse HTTPRequester::SendPostForText(UText<UTF8> url, UText<UTF8> body,
                                            const HTTPHeaderMap& headers, Interruptor* interruptor,
                                            bool downstream, const HTTPRequestOptions& options) {
  // An empty `body` still goes out as a POST, with length 0.
  ConstDataReader reader(body);
  Recorder recorder(options);
  Request("POST", CopiedUString<UTF8>(url), recorder.maker, reader, body.Length(), headers,
          interruptor, downstream, true, options);
  return std::move(recorder.response);
}

void HTTPRequester::SendPostRequest(UText<UTF8> url, UText<UTF8> body,
                                    HTTPResponseReceiver& receiver, const HTTPHeaderMap& headers,
                                    Interruptor* interruptor, const HTTPRequestOptions& options) {
  ConstDataReader reader(body);
  // No Recorder stands in between, so a 404, say, reaches `receiver` instead of raising.
  Request("POST", CopiedUString<UTF8>(url), receiver, reader, body.Length(), headers, interruptor,
          false, true, options);
}
