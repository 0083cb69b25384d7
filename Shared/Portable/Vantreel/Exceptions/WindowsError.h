#pragma once
#include <concepts>
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"

namespace Windows {

// The failure of a system call outside the file layer's own error classes. The code is an errno
// value. Message(): the system's words for it (SystemErrorWords, "No such file or directory (errno
// 2)"); what() is the same text. Both are built once and cached. Not an expected failure (no NonDumpableException). Copies carry the
// code.
class Error : public DebuggableException {
 public:
  explicit Error(std::uint32_t code) noexcept : code_(code) {}
  Error(const Error& other) noexcept : DebuggableException(other), code_(other.code_) {}
  Error& operator=(const Error& other) noexcept;

  std::uint32_t Code() const noexcept { return code_; }
  // The message as a C string; the class name if building it fails.
  const char* what() const noexcept override;
  UText<UTF8> Message() const override;

 private:
  std::uint32_t code_;
  mutable CopiedUString<UTF8> message_;
  mutable std::string what_;
};

}  // namespace Windows

// Raises Windows::Error with the code; returns when the code is 0.
void RaiseWindowsError(std::uint32_t code);
// RaiseWindowsError with the calling thread's errno.
void RaiseLastWindowsError();
// Checks the result of a POSIX call: -1 raises Windows::Error with errno; any other result is
// returned and errno is never read.
template <std::signed_integral R>
R CheckWindowsResult(R result) {
  if (result == -1) {
    RaiseLastWindowsError();
  }
  return result;
}
