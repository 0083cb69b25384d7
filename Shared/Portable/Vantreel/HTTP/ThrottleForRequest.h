#pragma once
#include "Shared/Portable/Vantreel/HTTP/DownloadThrottleOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Whether a request can carry the dynamic-throttling back-channel: an "http" URL sent to the server
// itself or through a CONNECT tunnel. Over TLS the bytes would corrupt the record stream, and a
// proxy that forwards the request would take them for a new request.
bool CanCarryBackChannel(UText<UTF8> url, const HTTPRequestOptions& options);

// The throttle that a request asks for: the options' throttle, without its dynamic part when the
// request cannot carry the back-channel, so that the server never asks for one. Every requester
// writes its throttle headers from it.
DownloadThrottleOptions ThrottleForRequest(UText<UTF8> url, const HTTPRequestOptions& options);
