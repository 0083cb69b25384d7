#pragma once
#include <cstdint>

// The least rate of a client: in every kLeastRateWindow that the server spends waiting for the
// client (for bytes of a request body, or for room to write an answer), the client must send or
// take kLeastRateWindowBytes (a kilobyte a second), or its body or answer must end; otherwise the
// request fails (HTTPPlugInInterface) or the answer is cut off (ThrottledResponseSender) and the
// connection closes. Time the server spends on its own (a handler's work, a throttle's hold)
// never counts, so that a client pays in bandwidth for the thread or place it holds.
inline constexpr std::int64_t kLeastRateWindow = 10'000'000;
inline constexpr std::uint64_t kLeastRateWindowBytes = 10'240;
