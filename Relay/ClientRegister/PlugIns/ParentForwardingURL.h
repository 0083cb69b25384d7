#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class HTTPResponseReceiver;

// Where a request the relay passes up goes: the client setting "Dazovevari Ruruvo"
// "ClientRegister" "ParentRelayURL" (read now; no default: none when it is empty) with its path
// replaced by `path` and its query and fragment removed, so the parent's registration URL gives
// the same scheme, host and port. Raises InvalidPortNumber for a malformed port.
// Threads: any thread.
std::optional<CopiedUString<UTF8>> ParentForwardingURL(UText<UTF8> path);

// The options of a client's request passed up to the parent: the default bounds, and the deadline
// of an exchange that a client waits for on a server thread (kClientWaitDeadline) with the time
// its body takes at the least rate.
HTTPRequestOptions ParentForwardingOptions();

// The status a client gets for the parent's answer to a request passed up: 200 as it came, the
// parent's failure as it is (400 and above), anything else 502 (a 204 or a 206 is no answer the
// client asked for, and a redirect the requester did not follow leads nowhere for it).
std::int32_t ForwardedParentStatus(std::int32_t parentStatus) noexcept;
// The body that goes with ForwardedParentStatus: the parent's as it came, but with a 502 the text
// "The parent answered {status} to {name}, which is no answer to pass on" in its place (part of a
// body, or a redirect's page, could pass for the parent's answer).
CopiedUString<UTF8> ForwardedParentBody(UText<UTF8> name, std::int32_t parentStatus,
                                        UText<UTF8> body);

// Sends a request of the parent's; `send` makes the request to the URL and writes its answer to
// the receiver.
using ParentRequestSender =
    std::function<void(UText<UTF8> url, HTTPResponseReceiver& answer)>;

// A client's request passed up to the parent's "/{name}" (ParentForwardingURL): the parent's
// answer comes back as text with the agent status header, ForwardedParentStatus and
// ForwardedParentBody (its headers are not passed on).
// No parent URL, or one that names this relay (`send` raised ParentURLNamesThisRelay): 503 "No
// parent relay is configured". Whatever else ends `send`: 500 "Unable to forward {name}:
// {message}", also logged on "debug" (the requester says a failed exchange with the parent on
// "critical" itself). Raises what ParentForwardingURL raises.
// Threads: any thread.
HTTPResponse ForwardToParentRelay(UText<UTF8> name, const ParentRequestSender& send);
