#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The process-wide limit on the size of a header set, in bytes: all ones (no limit) until the
// service's start-up sets it once from its setting (HeadersSizeLimit of the HTTP server, in KB,
// times 1024), before any request is handled. Over the limit, HTTPHeaderMap::Add and
// CheckHeaderSize raise a plain ExceptionPL with the text "The maximun allowed size for HTTP
// headers has been reached." (spelled so: peers and logs know it by it). Threads: set at start-up,
// then read from any thread.

// Sets the limit and answers the one before, so that a test puts it back.
std::uint32_t SetHTTPHeaderSizeLimit(std::uint32_t bytes) noexcept;
std::uint32_t HTTPHeaderSizeLimit() noexcept;

// Raises the header size limit's ExceptionPL.
[[noreturn]] void RaiseHTTPHeaderSizeLimitReached();

// The limit applied to the storage reserved for one growing text (a header field that grows by
// continuation lines): pass 0 the first time and the returned reserve afterwards. The reserve is
// (length | 15) at first; when the text outgrows it, the larger of (length | 15) and the old
// reserve plus half of it. Raises the limit's ExceptionPL when the reserve is greater than the
// limit; otherwise returns it.
std::uint64_t CheckHeaderSize(UText<UTF8> text, std::uint64_t reserved = 0);
