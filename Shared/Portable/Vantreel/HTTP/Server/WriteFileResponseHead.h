#pragma once
#include "Shared/Portable/Vantreel/HTTP/DownloadThrottleOptions.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/ConstData.h"

class HTTPServerConfiguration;

// The head lines that every answer of the response senders carries after its status line (the
// head extras), each ending in CR LF: "Server: TarvokHTTPServer"; "Date: " and the current time
// (AnswerDateText; no line when the clock cannot be shown); "Connection: close" when "UseKeepAlive"
// is off or the connection closes after the answer (`closes`); "x-vyd-sendbackchannel: 1" when
// "DynamicThrottleEnabled" is on and the request asked for dynamic throttling, which tells the
// client to report arrivals on the connection.

// The most bytes the head extras take.
inline constexpr std::size_t kResponseHeadExtrasBytes = 256;
using ResponseHeadExtras = ConstData<kResponseHeadExtrasBytes>;

// Appends the head extras at the output's position and advances it, never past its end: a line
// that does not fit is cut there. Threads: any (reads the process's clock).
void WriteFileResponseHead(MutableByteRange& output, const HTTPServerConfiguration& configuration,
                           const DownloadThrottleOptions& throttle, bool closes = false);
// The head extras in a buffer of their own.
ResponseHeadExtras MakeResponseHeadExtras(const HTTPServerConfiguration& configuration,
                                          const DownloadThrottleOptions& throttle,
                                          bool closes = false);
