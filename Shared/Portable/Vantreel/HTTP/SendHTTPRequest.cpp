/*
 * Writes one request in wire order and then reads its answer on the calling thread; the one-shot
 * form adds just a sender that lives for that call.
 */
#include "Shared/Portable/Vantreel/HTTP/SendHTTPRequest.h"

#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/HTTP/ReadHTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/ThrottleForRequest.h"

void SendHTTPRequest(HTTPRequestSender& connection, UText<UTF8> method, UText<UTF8> url,
                     const HTTPHeaderMap& headers, DataReader& body, std::uint64_t bodyLength,
                     HTTPResponseReceiver& receiver, const HTTPRequestOptions& options) {
  connection.RequestLine(method, url);
  WriteHeaderMap(headers, connection);
  // These headers follow the caller's own fields and must precede Body, which ends the head.
  AddThrottleHeaders(connection, ThrottleForRequest(url, options));
  TransferData(body, connection.Body(bodyLength));
  connection.End();
  ReadHTTPResponse(connection, receiver);
}

void SendHTTPRequestOnce(UText<UTF8> method, UText<UTF8> url, const HTTPHeaderMap& headers,
                         DataReader& body, std::uint64_t bodyLength, HTTPResponseReceiver& receiver,
                         const HTTPRequestOptions& options) {
  // The sender and the throttle headers take the same options, so both follow one set of settings.
  HTTPRequestSender sender(options);
  SendHTTPRequest(sender, method, url, headers, body, bodyLength, receiver, options);
}
