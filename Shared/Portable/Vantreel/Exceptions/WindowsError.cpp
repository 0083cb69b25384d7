/*
 * Carries an errno code and builds its text on first request, with Message() filling one cache and
 * what() a second from it.
 */
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"

#include <cerrno>
#include <cstdio>

#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/TextConversion.h"

namespace Windows {

Error& Error::operator=(const Error& other) noexcept {
  if (this != &other) {
    DebuggableException::operator=(other);
    code_ = other.code_;
    // Both caches describe the old code; emptied, they are rebuilt from the new one on the next
    // request.
    message_.Clear();
    what_.clear();
  }
  return *this;
}

UText<UTF8> Error::Message() const {
  if (message_.IsEmpty()) {
    message_ = SystemErrorWords(code_);
  }
  return message_;
}

const char* Error::what() const noexcept {
  try {
    if (what_.empty()) {
      what_ = ToStdString(Message());
    }
    return what_.c_str();
  } catch (const std::exception&) {
    return ClassName();
  }
}

}  // namespace Windows

void RaiseWindowsError(std::uint32_t code) {
  if (code != 0) {
    throw Windows::Error(code);
  }
}

// Call it straight after the failing call, before anything else can change errno; with errno 0 it
// returns.
void RaiseLastWindowsError() { RaiseWindowsError(static_cast<std::uint32_t>(errno)); }
