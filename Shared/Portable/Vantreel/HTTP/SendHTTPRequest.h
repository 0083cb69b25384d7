#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestSender.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"

// One request through a client connection: RequestLine(method, URL); every field of the header map
// (WriteHeaderMap, names in the map's order); the throttle headers of ThrottleForRequest; Body of
// the length with the body pumped into it (TransferData); End; then the whole answer read into the
// receiver (ReadHTTPResponse: status, lower-cased header fields, body, End). Statuses are not
// judged here. Failures of the connection, the header size limit and the receiver pass through
// unchanged.
void SendHTTPRequest(HTTPRequestSender& connection, UText<UTF8> method, UText<UTF8> url,
                     const HTTPHeaderMap& headers, DataReader& body, std::uint64_t bodyLength,
                     HTTPResponseReceiver& receiver, const HTTPRequestOptions& options);

// The same on a new sender made from the options, which is destroyed (closing its connection)
// before the call returns or its failure leaves.
void SendHTTPRequestOnce(UText<UTF8> method, UText<UTF8> url, const HTTPHeaderMap& headers,
                         DataReader& body, std::uint64_t bodyLength, HTTPResponseReceiver& receiver,
                         const HTTPRequestOptions& options);
