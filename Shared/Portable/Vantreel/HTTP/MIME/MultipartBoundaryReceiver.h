#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The lines of a multipart body with its delimiter lines recognised (MultipartBoundaryMaker): the
// ordinary lines as Text and LineBreak, each delimiter line as one PartBoundary or CloseBoundary
// call whose start is that of the line break before it (the break belongs to the delimiter) and
// whose end is after the delimiter line's own break. Offsets are those of the body's stream. Every
// call does nothing by default. Threads: one at a time.
class MultipartBoundaryReceiver {
 public:
  virtual ~MultipartBoundaryReceiver() = default;

  virtual void Begin(std::uint64_t /*offset*/) {}
  // A piece of an ordinary line; never holds CR or LF.
  virtual void Text(UText<UTF8> /*piece*/) {}
  virtual void LineBreak(std::uint64_t /*start*/, std::uint64_t /*end*/) {}
  // A line "--" boundary (a part follows).
  virtual void PartBoundary(std::uint64_t /*start*/, std::uint64_t /*end*/) {}
  // A line "--" boundary "--" (the epilogue follows).
  virtual void CloseBoundary(std::uint64_t /*start*/, std::uint64_t /*end*/) {}
  virtual void End(std::uint64_t /*total*/) {}
};
