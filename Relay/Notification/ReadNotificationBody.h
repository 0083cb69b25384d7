#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class DataReader;
class HTTPPlugInInterface;
class JSONValue;

// The JSON body of a request from above: a relay notification POSTed to "notify", and the bodies
// of the mailbox and relay-status requests. The body is read as UTF-8 JSON (the parser's nesting
// cap holds), inflated first when the request's first "Content-Encoding" value is "deflate" in any
// letter case; "Content-Type" is not looked at.
// Size: neither the body as sent nor the text it inflates to may exceed the HTTP server's body
// size limit (GetHTTPServerBodySizeLimit, read at each call); a longer declared body is refused
// before a byte is read, an inflated text as soon as it passes the limit. Both raise
// HTTPBodySizeLimitReached ("The request cannot be fulfilled because the maximum size for the HTTP
// body has been reached."), and the caller's request ends with its connection closed.
// Failures: NoJSONValue for an empty body, InvalidJSON (JSONNestingTooDeep among them) and
// DataOverflow from the parser, ZlibError for a broken or cut deflate stream, and the interface's
// own (stop, time-out, a client gone). Threads: the request's thread.
SharingPtr<JSONValue> ReadNotificationBody(HTTPPlugInInterface& interface);

// The same reading of a body that the caller already framed: every byte the reader gives, inflated
// when `deflated`, with at most `limitBytes` of JSON text. For the request above and for tests.
SharingPtr<JSONValue> ReadNotificationBody(DataReader& body, bool deflated,
                                           std::uint64_t limitBytes);

// Whether a "Content-Encoding" value asks for inflating: "deflate" in any letter case.
bool IsDeflateEncoding(UText<UTF8> contentEncoding) noexcept;
