#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"

// Cuts a byte stream into lines for a LineReceiver. A break is CR LF, LF CR, a lone CR or a lone
// LF (so CR CR and LF LF are two breaks with an empty line between them); the bytes between breaks
// go to Text in runs, never holding CR or LF. A break byte at the end of one Write is held until
// the next byte decides whether it pairs, so the calls and offsets do not depend on how the stream
// is cut into blocks. End reports a held break as one byte, then End(total); a stream that ends
// with a break thus ends with an empty last line.
// Ownership: the target is borrowed and set before Begin. May be begun again after End.
class LineMaker : public DataReceiver {
 public:
  LineMaker() noexcept = default;
  explicit LineMaker(LineReceiver& target) noexcept : target_(&target) {}
  void SetTarget(LineReceiver& target) noexcept { target_ = &target; }

  // Offset 0, no held break, then the target's Begin(0).
  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  LineReceiver* target_ = nullptr;
  std::uint64_t offset_ = 0;
  char pendingBreak_ = 0;  // CR or LF held from the previous block; 0 for none
};
