#pragma once
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Text/DebuggableException.h"

// The record of one ICU call: its status code (UErrorCode as a signed 32-bit value: zero or
// negative is success, positive is failure) and the name of the operation. The same object is a
// returned status and, thrown, an exception. Its message is Describe(), built once and cached:
// "UErrorCode=10 [U_INVALID_CHAR_FOUND] in ucnv_fromUChars" (" in ..." only when an operation is
// named). Copies carry code and operation; the cache of a copy starts empty.
class ICUResult : public DebuggableException {
 public:
  // Code 0, to be set from the status of the ICU call (SetCode).
  explicit ICUResult(UText<UTF8> operation);
  ICUResult(std::int32_t code, UText<UTF8> operation);
  ICUResult(const ICUResult& other);
  ICUResult& operator=(const ICUResult& other);

  // Describe(), cached; the class name when building it fails.
  const char* what() const noexcept override;
  UText<UTF8> Message() const override;

  virtual bool Succeeded() const;
  virtual std::int32_t Code() const;
  // ICU's symbolic name of the code ("U_INVALID_CHAR_FOUND").
  virtual std::string CodeName() const;
  virtual std::string Describe() const;

  void SetCode(std::int32_t code);
  const std::string& Operation() const { return operation_; }

 private:
  const std::string& CachedMessage() const;

  std::int32_t code_ = 0;
  std::string operation_;
  mutable std::string message_;
};
