#pragma once
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"

// The failure of a conversion that the relay does itself (the strict UTF-8/UTF-16 transcoders): a
// system error code (an errno value, EILSEQ for malformed input) and the operation. Describe():
// "WindowsCharacterSetResult: Error 84 (Invalid or incomplete multibyte or wide character) in
// TranscodeU8ToU16". Code() and Succeeded() read the system code; the ICU code stays 0.
class WindowsCharacterSetResult : public CharacterSetResult {
 public:
  WindowsCharacterSetResult(std::uint32_t windowsCode, UText<UTF8> operation);

  bool Succeeded() const override;
  std::int32_t Code() const override;
  // The system's text for the code (WindowsErrorText).
  std::string CodeName() const override;
  std::string Describe() const override;

 private:
  std::uint32_t windowsCode_;
};
