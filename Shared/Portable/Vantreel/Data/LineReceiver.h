#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The push interface of text already cut into lines (by the line maker of the HTTP layer, which
// decides what a break is: LF, CR, CR LF or LF CR). A stream is Begin, then for each line any
// number of Text pieces followed by LineBreak, and finally End, whose last line (possibly empty)
// ended without a break. Offsets are byte offsets in the underlying data. Threads: one at a time.
class LineReceiver {
 public:
  virtual ~LineReceiver() = default;

  // A stream of lines starts at this byte offset of the underlying data.
  virtual void Begin(std::uint64_t startOffset) = 0;
  // A piece of the current line; it never holds CR or LF, and a line may come in several pieces.
  virtual void Text(UText<UTF8> piece) = 0;
  // The current line ends; the offsets are those of the first byte of the break and of the byte
  // after it.
  virtual void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) = 0;
  // The data ends after "totalLength" bytes.
  virtual void End(std::uint64_t totalLength) = 0;
};
