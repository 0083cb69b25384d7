#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The relay's conventions for answer records, and the one call that writes a record. Text bodies
// are "text/plain; charset=UTF-8"; error pages are a one-line HTML document; answers meant for
// agents carry "x-tarvok-itclient-status", "1" for 200 and "0" for any other status. Each factory
// returns a new record; only a header map over the process-wide header size limit can fail them.
// Threads: pure functions.

inline constexpr UText<UTF8> kAgentStatusHeader = "x-tarvok-itclient-status";
// Whether the relay that answers authenticates its clients: "true" or "false". A relay's parent
// requester reads it (ParentAuthenticationSwitch.h).
inline constexpr UText<UTF8> kAuthenticatingHeader = "x-tarvok-authenticating";

// What the answer to a refusal its client may try again says (a busy server, a share of a resource
// refused for what others hold): "Retry-After: {kRetryAfterSeconds}".
inline constexpr UText<UTF8> kRetryAfterHeader = "Retry-After";
inline constexpr UText<UTF8> kRetryAfterSeconds = "10";

// An empty body and the agent status header.
HTTPResponse MakeStatusResponse(std::int32_t status);
// The text as body with "Content-Type: text/plain; charset=UTF-8"; status 200 when not given.
HTTPResponse MakeTextResponse(std::int32_t status, UText<UTF8> text);
HTTPResponse MakeTextResponse(UText<UTF8> text);
// MakeTextResponse plus the agent status header.
HTTPResponse MakeTextStatusResponse(std::int32_t status, UText<UTF8> text);
// "<!DOCTYPE html><html><head><title>Error</title></head><body><h1>{code} -- {reason}</h1></body>
// </html>" (one line) with the reason of HTTPReasonPhrase (empty for codes it does not know) and
// "Content-Type: text/html; charset=UTF-8"; no agent status header.
HTTPResponse MakeErrorPageResponse(std::int32_t status);
// Adds "Retry-After: {kRetryAfterSeconds}" to the answer of such a refusal.
void AddRetryAfter(HTTPResponse& response);
// The server's refusal for its load: 503 "Server too busy" (MakeTextResponse) with "Retry-After".
HTTPResponse MakeServerTooBusyResponse();

// Writes the record into the receiver: Status with HTTPStatusLineReason, every header in map order,
// a "Content-Length" of the body's bytes unless the record has one already (in any letter case),
// the body as one stream, End; without the body (the answer to a HEAD) the head alone, which still
// announces the body's length. Whatever the receiver throws passes through (for a plug-in: stop,
// time-out and socket failures).
void SendHTTPResponse(HTTPResponseReceiver& receiver, const HTTPResponse& response,
                      bool withBody = true);
