#pragma once
#include <string_view>

// The only answers the EDR relay writes to a tunnelling client itself, each complete, without a
// body. Everything else in a tunnel is the endpoint's.
inline constexpr std::string_view kTunnelOpenAnswer = "HTTP/1.1 200 OK\r\n\r\n";
inline constexpr std::string_view kBadGatewayAnswer = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
inline constexpr std::string_view kGatewayTimeoutAnswer = "HTTP/1.1 504 Gateway Timeout\r\n\r\n";
inline constexpr std::string_view kInternalErrorAnswer =
    "HTTP/1.1 500 Internal Server Error\r\n\r\n";

// The answer to a failure to reach the endpoint, by libuv's code: a refused connection 502, a
// time-out 504, anything else (a failed name resolution too) 500.
std::string_view ErrorAnswerFor(int uvStatus) noexcept;
