#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"

// An exception with a message text; the base of most exceptions that carry data. A subclass builds
// its message with FormatText in its constructor and passes it here. An empty message reads as the
// class name. Copies carry the message; what() converts the message (the virtual Message(), so a
// subclass's override counts) to the system code page once and caches it, and falls back to the
// class name if that fails.
class ExceptionPL : public DebuggableException {
 public:
  explicit ExceptionPL(UText<UTF8> message);
  // A NUL-terminated text in the system code page (standard library and C interface texts).
  explicit ExceptionPL(const char* systemCodePageText);
  ExceptionPL(const ExceptionPL& other);
  ExceptionPL& operator=(const ExceptionPL& other);

  const char* what() const noexcept override;
  // The message, or the class name when it is empty.
  UText<UTF8> Message() const override;

 private:
  CopiedUString<UTF8> message_;
  mutable std::string what_;
};
