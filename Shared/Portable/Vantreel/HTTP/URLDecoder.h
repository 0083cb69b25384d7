#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataFilter.h"

// Percent-decoding as a filter: "%" and two hex digits (either case) become the byte; an escape
// that is not followed by two hex digits passes as written ("%zz", "%4z", "100%"), and "+" stays
// "+". Resumable at every byte, so a DataFilterer may drive it a byte at a time. An escape still
// open at the end of the data is written as it stood by Flush (the text operations that must drop
// it do not flush). Never fails except by DataOverflow when handed a full output.
class URLDecoder : public DataFilter {
 public:
  void Filter(ConstByteRange& input, MutableByteRange& output) override;
  bool IsFlushed() const override { return state_ == 0; }
  void Flush(MutableByteRange& output) override;

 private:
  // 0 copying, 1 "%" seen, 2 "%" and a digit seen, 3 "%" written back and the digit still to write.
  std::uint32_t state_ = 0;
  char digit_ = 0;  // the first digit of the escape (states 2 and 3)
};
