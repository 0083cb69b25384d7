#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"

// The parts of a multipart body: Begin, then for each part Part, whose line receiver gets the
// part's lines framed by its own Begin and End, then EndPart; finally End. A part spans from the
// end of its delimiter line's break to the start of the break before the next delimiter line;
// offsets are those of the body's stream. Ownership: the returned receiver belongs to the multipart
// receiver and is used until EndPart. Threads: one at a time.
class MultipartReceiver {
 public:
  virtual ~MultipartReceiver() = default;

  virtual void Begin(std::uint64_t offset) = 0;
  // A part starts at "offset"; returns the receiver of its lines.
  virtual LineReceiver& Part(std::uint64_t offset) = 0;
  // The part ends at "offset".
  virtual void EndPart(std::uint64_t offset) = 0;
  virtual void End(std::uint64_t offset) = 0;
};
