#pragma once
#include <cstdint>

// Told when each piece of a sent body arrived at the peer (the throttling protocol's back channel):
// Begin, one Arrival per piece, End. The pieces follow each other without gaps: a piece's offset is
// the sum of the lengths before it. Times are 32-bit readings of the receiver's clock; the wrap
// count says how often that clock wrapped around before this reading.
class ArrivalTimeReceiver {
 public:
  virtual ~ArrivalTimeReceiver() = default;
  virtual void Begin() {}
  virtual void Arrival(std::uint64_t offset, std::uint64_t length, std::uint32_t time,
                       std::uint32_t wrapCount) = 0;
  virtual void End() {}
};
