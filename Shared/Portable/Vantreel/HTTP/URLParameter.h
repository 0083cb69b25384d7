#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// One query or form parameter as the server's parser collects it: the name, its values in order of
// appearance and the raw text it came from. Ownership: owns copies. Threads: a plain value.
class URLParameter {
 public:
  // A parameter without a value yet.
  explicit URLParameter(UText<UTF8> name) : name_(name) {}
  URLParameter(UText<UTF8> name, UText<UTF8> firstValue);

  void AddValue(UText<UTF8> value) { values_.emplace_back(value); }
  void SetRawText(UText<UTF8> rawText) { rawText_ = rawText; }

  UText<UTF8> Name() const noexcept { return name_; }
  const std::vector<CopiedUString<UTF8>>& Values() const noexcept { return values_; }
  UText<UTF8> RawText() const noexcept { return rawText_; }

  // The only value, the empty text when there is none; MoreThanOneURLValue (naming the parameter)
  // when there are several.
  UText<UTF8> SingleValue() const;
  // SingleValue as a number (NotANumeral, also for a parameter without a value, or
  // NumeralTooLarge).
  std::uint32_t SingleValueAsNumber() const;
  std::int64_t SingleValueAsNumber64() const;

 private:
  CopiedUString<UTF8> name_;
  std::vector<CopiedUString<UTF8>> values_;
  CopiedUString<UTF8> rawText_;
};
