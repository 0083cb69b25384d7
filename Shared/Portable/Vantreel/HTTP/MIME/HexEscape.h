#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

// The "=" and two hexadecimal digits (either case) of quoted-printable and Q-encoded text, decoded
// byte by byte so that an escape may be cut anywhere between writes. An "=" that two digits do not
// follow stays as written, with the bytes after it. Threads: part of one stream's state.
class HexEscape {
 public:
  bool IsPending() const noexcept { return length_ != 0; }
  // An "=" was read.
  void Start() noexcept {
    held_[0] = '=';
    length_ = 1;
  }
  void Clear() noexcept { length_ = 0; }

  // With an escape pending: takes a digit (the second one completes the byte, given to "put") and
  // returns true; for any other byte gives the pending bytes to "put" as written and returns false,
  // leaving the byte to the caller.
  template <class Put>
  bool Take(char byte, Put&& put) {
    if (HexDigitCharacters().Contains(byte)) {
      if (length_ == 1) {
        held_[length_++] = byte;
      } else {
        length_ = 0;
        put(static_cast<char>(HexDigitValue(held_[1]) * 16 + HexDigitValue(byte)));
      }
      return true;
    }
    Release(put);
    return false;
  }
  // Gives the pending bytes to "put" as written (at the end of a line or of the text).
  template <class Put>
  void Release(Put&& put) {
    for (std::size_t i = 0; i < length_; ++i) {
      put(held_[i]);
    }
    length_ = 0;
  }

 private:
  char held_[2];  // "=" and possibly its first digit
  std::size_t length_ = 0;
};
