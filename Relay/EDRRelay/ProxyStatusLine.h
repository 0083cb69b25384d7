#pragma once
#include <string_view>

// What a line of a proxy's answer to the relay's CONNECT means for the tunnel. Only the status
// line decides: "HTTP/" then a space, the three-digit code up to the next space or the line's
// end. "200" is the tunnel; "407" is a challenge libcurl answers once with an allowed method,
// except when Basic is the only method allowed (the credentials already went with the first
// CONNECT) or a challenge came before; any other code is a refusal. Every other line, a status
// line without a code included, leaves the outcome to libcurl's end of the transfer.
enum class ProxyStatus { kOther, kEstablished, kChallengeAnswered, kRefused };

// The meaning of `line` (its CR LF may stay) with the allowed methods (libcurl's bits);
// `firstChallenge` is true until a "407" was seen and is cleared by one. Never raises.
ProxyStatus ReadProxyStatusLine(std::string_view line, long proxyAuthMethods,
                                bool& firstChallenge) noexcept;
