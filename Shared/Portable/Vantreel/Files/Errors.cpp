/*
 * Gives file errors their text on demand. The constructors store only the code and the locations;
 * the first call of Message() or what() assembles the text from them and keeps it behind built_.
 * Copies start unbuilt and assignment drops the kept text, so a message never describes another
 * object's fields.
 */
#include "Shared/Portable/Vantreel/Files/Errors.h"

#include <exception>

#include "Shared/Portable/Vantreel/Files/WindowsErrorDescription.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/TextConversion.h"

FileIOError::FileIOError(const FileLocation& location, std::uint32_t code)
    : code_(code), location_(location.Text()) {}

FileIOError::FileIOError(const FileLocation& location, const FileLocation& second,
                         std::uint32_t code)
    : code_(code), location_(location.Text()), second_(second.Text()) {}

FileIOError::FileIOError(const FileIOError& other)
    : DebuggableException(other),
      code_(other.code_),
      location_(other.location_),
      second_(other.second_) {}

FileIOError& FileIOError::operator=(const FileIOError& other) {
  if (this != &other) {
    DebuggableException::operator=(other);
    code_ = other.code_;
    location_ = other.location_;
    second_ = other.second_;
    // The kept text was built from the old fields, so it is dropped with them; a range taken from
    // Message() before the assignment must not be used after it.
    built_ = false;
    message_.Clear();
    what_.clear();
  }
  return *this;
}

UText<UTF8> FileIOError::Message() const {
  if (!built_) {
    try {
      CopiedUString<UTF8> message =
          FormatText("File error \"{e}\"", SystemCodePageToUTF8(UText<UTF8>(ClassName())));
      if (!location_.IsEmpty()) {
        message = FormatText("{s} on \"{p}\"", message, location_);
      }
      if (!second_.IsEmpty()) {
        message = FormatText("{s} and \"{p}\"", message, second_);
      }
      if (code_ != 0) {
        message = FormatText("{s} : \"{e}\"", message, WindowsErrorDescription(code_));
      }
      // Both texts are finished as locals and built_ is set last, so a failure while formatting
      // leaves the object unbuilt and the next call tries again.
      std::string what = ToStdString(message);
      message_ = std::move(message);
      what_ = std::move(what);
      built_ = true;
    } catch (const std::exception&) {
      // built_ stays false here, which is how what() knows that it must fall back to the class
      // name too.
      return UText<UTF8>(ClassName());
    }
  }
  return message_.Text();
}

const char* FileIOError::what() const noexcept {
  Message();  // builds the what text with the message; never throws
  return built_ ? what_.c_str() : ClassName();
}

ExpectedFileEncodingMismatch::ExpectedFileEncodingMismatch(const IANANamedTextEncoding& encoding)
    : NonDumpableExceptionPL(
          FormatText("Text is not in the expected encoding {e}", encoding.Text())),
      encoding_(encoding) {}
