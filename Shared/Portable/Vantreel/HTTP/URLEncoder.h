#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

// Percent-encoding as a filter: a byte in the class passes unchanged, any other becomes "%" and two
// lower-case hex digits. Resumable at every byte, so a DataFilterer may drive it a byte at a time:
// digits that do not fit stay pending (IsFlushed is false) and are written by the next Filter or
// by Flush. Ownership: the class is borrowed (the URL classes are process-wide constants).
class URLEncoder : public DataFilter {
 public:
  explicit URLEncoder(const CharacterClass& unescaped) noexcept : unescaped_(&unescaped) {}

  void Filter(ConstByteRange& input, MutableByteRange& output) override;
  bool IsFlushed() const override { return state_ == 0; }
  void Flush(MutableByteRange& output) override;

 private:
  // Writes the pending digits as far as the output allows.
  void WritePendingDigits(MutableByteRange& output) noexcept;

  const CharacterClass* unescaped_;
  std::uint8_t byte_ = 0;   // the byte being escaped
  std::uint8_t state_ = 0;  // 0 idle, 2 both digits pending, 1 the low digit pending
};
