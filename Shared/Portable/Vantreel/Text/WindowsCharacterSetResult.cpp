/*
 * Carries a Windows error code in a character set result, overriding how success, code and
 * description are reported.
 */
#include "Shared/Portable/Vantreel/Text/WindowsCharacterSetResult.h"

#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"

// The base gets ICU code 0 and serves to hold the operation name; windowsCode_ decides success.
WindowsCharacterSetResult::WindowsCharacterSetResult(std::uint32_t windowsCode,
                                                     UText<UTF8> operation)
    : CharacterSetResult(ICUResult(0, operation)), windowsCode_(windowsCode) {}

bool WindowsCharacterSetResult::Succeeded() const { return windowsCode_ == 0; }

std::int32_t WindowsCharacterSetResult::Code() const {
  // Codes above 0x7FFFFFFF come out negative: 0xFFFFFFFF gives -1.
  return static_cast<std::int32_t>(windowsCode_);
}

std::string WindowsCharacterSetResult::CodeName() const {
  return WindowsErrorText(windowsCode_).Text().StdString();
}

std::string WindowsCharacterSetResult::Describe() const {
  std::string text =
      "WindowsCharacterSetResult: Error " + std::to_string(windowsCode_) + " (" + CodeName() + ")";
  if (!Operation().empty()) {
    text += " in " + Operation();
  }
  return text;
}
