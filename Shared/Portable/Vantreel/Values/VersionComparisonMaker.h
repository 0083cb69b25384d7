#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Values/IntegerMaker.h"

// Compares a version number received as text (the value of a masthead version header) with the one
// the relay already holds, into a caller's slot: 0 = nothing decided yet (the caller sets it),
// 1 = the received number is smaller, 2 = equal, 3 = larger. Begin and Write go to an inner
// IntegerMaker (decimal digits, TAB and space skipped, unsigned 32-bit). At End, for a valid
// number: equal sets 2 always; otherwise 1 or 3 are set only while the slot is still 0. A text
// without a digit or with any other byte leaves the slot alone. Never raises. Ownership: the slot
// is borrowed and must outlive the maker.
class VersionComparisonMaker : public DataReceiver {
 public:
  static constexpr std::int32_t kUndecided = 0;
  static constexpr std::int32_t kSmaller = 1;
  static constexpr std::int32_t kEqual = 2;
  static constexpr std::int32_t kLarger = 3;

  VersionComparisonMaker() noexcept = default;
  // Binds the maker for one header value; the slot is not cleared.
  void SetExpected(UInt32 expected, std::int32_t* slot) noexcept {
    expected_ = expected;
    slot_ = slot;
  }

  void Begin() override { number_.Begin(); }
  void Write(const char* begin, const char* end) override { number_.Write(begin, end); }
  void End() override;

 private:
  UInt32 expected_ = 0;
  std::int32_t* slot_ = nullptr;
  IntegerMaker number_;
};
