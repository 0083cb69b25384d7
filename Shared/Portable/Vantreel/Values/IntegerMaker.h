#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Values/IntegerTypes.h"

// A DataReceiver that reads a received decimal text (a header value, a field of an archive) into a
// UInt32. TAB and space are skipped wherever they stand ("1 2" is 12); any other byte, or a value
// above 4294967295, fails the text, and bytes after a failure are ignored. At End the output gets
// the value only when an output is bound, a digit was seen and nothing failed; otherwise it keeps
// what it held. Never raises. May be begun again after End.
// Ownership: the output is borrowed and must outlive the maker.
class IntegerMaker : public DataReceiver {
 public:
  IntegerMaker() noexcept = default;
  // Binds the output and stores the initial value into it at once.
  void AttachOutput(UInt32* output, UInt32 initialValue) noexcept {
    output_ = output;
    if (output_ != nullptr) {
      *output_ = initialValue;
    }
  }
  // Binds the output without touching it (null: no output).
  void SetOutput(UInt32* output) noexcept { output_ = output; }

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

  // True when the text so far is a valid numeral (a digit seen, nothing failed).
  bool HasValue() const noexcept { return digitSeen_ && !failed_; }
  // The value so far; meaningful when HasValue.
  UInt32 Value() const noexcept { return value_; }

 private:
  UInt32* output_ = nullptr;
  UInt32 value_ = 0;
  bool digitSeen_ = false;
  bool failed_ = false;
};
