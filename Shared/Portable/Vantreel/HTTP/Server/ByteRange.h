#pragma once
#include <cstdint>
#include <limits>

#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"

// The byte range a request's "Range" header asks for: first and last positions, inclusive. No
// range is first 0 and last 2^64 - 1.
struct ByteRange {
  static constexpr std::uint64_t kOpenEnd = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t first = 0;
  std::uint64_t last = kOpenEnd;

  bool IsWhole() const noexcept { return first == 0 && last == kOpenEnd; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The first value of the request's "Range" header (name ignoring case) as one range of the forms
// "bytes=first-last" and "bytes=first-". No range for: no header, a value that does not begin with
// exactly "bytes=" (byte for byte: "Bytes=" is another unit), nothing after it, or no "-" after
// it. Each position is the text around it trimmed of blanks, tabs, CR and LF, and must be decimal
// digits that fit 64 bits: NotANumeral (a suffix range "bytes=-500", a list "bytes=0-1,5-6",
// letters) or NumeralTooLarge (Values/Errors.h); a first position above the last raises
// InvalidRange. Threads: a pure function.
ByteRange ParseRangeHeader(const HTTPHeaderMap& headers);

// How a file of `size` bytes answers the request's "Range".
struct RangeAnswer {
  enum class Kind {
    kWhole,          // 200 with the whole file
    kPart,           // the range (206, unless it covers the whole file)
    kUnsatisfiable,  // 416 with "Content-Range: bytes */{size}"
  };
  Kind kind = Kind::kWhole;
  ByteRange range;
};

// The answer to the request's "Range" for a file of `size` bytes, never raising for what the
// request holds: ParseRangeHeader's range; a range that starts at or after the end of a non-empty
// file is unsatisfiable. A suffix range "bytes=-N" is the last N bytes (the whole file when N is
// at least the size), and "bytes=-0" is unsatisfiable. Every other value that ParseRangeHeader
// refuses (first above last, lists, letters, overflow) is ignored: the whole file.
RangeAnswer ResolveRangeRequest(const HTTPHeaderMap& headers, std::uint64_t size);
