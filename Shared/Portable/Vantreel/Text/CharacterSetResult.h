#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Text/ICUResult.h"

// The result of a character-set conversion: an ICUResult and, when the converter reported it, the
// offending input, each byte as "\x" and two lower-case hexadecimal digits, each UTF-16 unit as
// "\x" and four (at most 127 units). Describe(): "CharacterSetResult: " and the ICUResult text,
// then ' ["<input>"]' when input is present. Conversions return it; callers throw it to propagate a
// failure.
class CharacterSetResult : public ICUResult {
 public:
  explicit CharacterSetResult(const ICUResult& result);
  CharacterSetResult(const ICUResult& result, UText<UTF8> invalidBytes);
  CharacterSetResult(const ICUResult& result, UText<UTF16> invalidUnits);

  std::string Describe() const override;
  // The escaped offending input, empty when none was given.
  const std::string& InvalidInput() const { return invalidInput_; }

 private:
  std::string invalidInput_;
};
