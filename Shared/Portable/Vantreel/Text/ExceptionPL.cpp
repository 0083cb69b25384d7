/*
 * Stores an exception's message as UTF-8 and converts it to the system code page only when what()
 * is called, caching the result in a mutable member; Message() supplies the class name for an
 * empty text.
 */
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"

#include <utility>

#include "Shared/Portable/Vantreel/Text/TextConversion.h"

ExceptionPL::ExceptionPL(UText<UTF8> message) : message_(message) {}

ExceptionPL::ExceptionPL(const char* systemCodePageText)
    : message_(SystemCodePageToUTF8(UText<UTF8>(systemCodePageText))) {}

ExceptionPL::ExceptionPL(const ExceptionPL& other)
    : DebuggableException(other), message_(other.message_) {}

ExceptionPL& ExceptionPL::operator=(const ExceptionPL& other) {
  if (this != &other) {
    DebuggableException::operator=(other);
    message_ = other.message_;
    // The cached text belonged to the old message; the next what() converts anew.
    what_.clear();
  }
  return *this;
}

const char* ExceptionPL::what() const noexcept {
  try {
    // Replaced only when the text changed, so that an earlier what() pointer stays valid.
    std::string text = ToStdString(Message());
    if (text != what_) {
      what_ = std::move(text);
    }
    return what_.c_str();
  } catch (const std::exception&) {
    // what() is noexcept, so a failed conversion or allocation must end here.
    return ClassName();
  }
}

UText<UTF8> ExceptionPL::Message() const {
  return message_.IsEmpty() ? UText<UTF8>(ClassName()) : message_.Text();
}
