/*
 * Stores one ICU status with its operation name and turns both into a message only when asked. The
 * message is cached: changing the code or assigning clears it, and the next read builds it again
 * from the current values.
 */
#include "Shared/Portable/Vantreel/Text/ICUResult.h"

#include <unicode/utypes.h>

ICUResult::ICUResult(UText<UTF8> operation) : operation_(operation.View()) {}

ICUResult::ICUResult(std::int32_t code, UText<UTF8> operation)
    : code_(code), operation_(operation.View()) {}

ICUResult::ICUResult(const ICUResult& other)
    : DebuggableException(other), code_(other.code_), operation_(other.operation_) {}

ICUResult& ICUResult::operator=(const ICUResult& other) {
  if (this != &other) {
    DebuggableException::operator=(other);
    code_ = other.code_;
    operation_ = other.operation_;
    message_.clear();
  }
  return *this;
}

void ICUResult::SetCode(std::int32_t code) {
  code_ = code;
  message_.clear();
}

const std::string& ICUResult::CachedMessage() const {
  if (message_.empty()) {
    message_ = Describe();
  }
  return message_;
}

const char* ICUResult::what() const noexcept {
  try {
    return CachedMessage().c_str();
  } catch (const std::exception&) {
    return ClassName();
  }
}

UText<UTF8> ICUResult::Message() const { return UText<UTF8>(CachedMessage()); }

// ICU warnings are negative, so U_USING_DEFAULT_WARNING (-127) counts as success here.
bool ICUResult::Succeeded() const { return code_ <= 0; }

std::int32_t ICUResult::Code() const { return code_; }

std::string ICUResult::CodeName() const { return u_errorName(static_cast<UErrorCode>(code_)); }

std::string ICUResult::Describe() const {
  // The unsigned cast prints a negative warning as its 32-bit pattern: -127 appears as 4294967169.
  std::string text =
      "UErrorCode=" + std::to_string(static_cast<std::uint32_t>(Code())) + " [" + CodeName() + "]";
  if (!operation_.empty()) {
    text += " in " + operation_;
  }
  return text;
}
