#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A FileName is one validated component of a path: 1 to 256 bytes, none of them reserved, and
// neither "." nor "..". The empty FileName stands for no name; it is what an empty text or one
// longer than 256 bytes gives, without an error.
// Reserved bytes: 0 (NUL) to 31, '"', '*', '/', ':', '<', '>', '?', '\' and '|'. The NUL byte is
// reserved so that the name that was checked is the name that the system sees. Device names of
// other systems (CON, NUL, COM1) are ordinary names.
// Threads: a plain value.
class FileName {
 public:
  static constexpr std::size_t kMaxBytes = 256;

  // The empty name.
  FileName() = default;
  // Validates the text in this order: empty or longer than 256 bytes gives the empty name; "." or
  // ".." raises IllegalFileNameReserved; a reserved byte raises IllegalFileName.
  explicit FileName(UText<UTF8> text);

  UText<UTF8> Text() const noexcept { return text_.Text(); }
  bool IsEmpty() const noexcept { return text_.IsEmpty(); }

 private:
  CopiedUString<UTF8> text_;
};

// The same as the FileName constructor.
FileName MakeFileName(UText<UTF8> text);

// True when a reserved byte (see FileName) occurs in the text.
bool ContainsIllegalFileNameCharacter(UText<UTF8> text);

// The text before its last '.' ("a.b.c" gives "a.b", ".profile" gives ""); the whole text when it
// holds no '.'. A range into the given text.
UText<UTF8> StripExtension(UText<UTF8> text);
