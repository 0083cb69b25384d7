#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextRangeList.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A fixed-capacity byte string returned by value, so that formatting a short result (a number, a
// date, an address, a charset name) never allocates: a 32-bit length, room for N bytes and two
// terminator bytes that the length does not count. A text longer than N raises
// ConstDataCapacityExceeded before any byte is copied. Threads: a plain value.
template <std::size_t N>
class ConstData {
 public:
  static constexpr std::size_t kCapacity = N;

  // The empty text.
  ConstData() noexcept { bytes_[0] = bytes_[1] = 0; }
  // The bytes of `text`, followed by two zero bytes.
  explicit ConstData(UText<UTF8> text) {
    SetLength(text.Length());
    if (length_ != 0) {
      std::memcpy(bytes_, text.begin(), length_);
    }
  }
  // The pieces joined, followed by one zero byte.
  template <std::size_t M>
  explicit ConstData(const TextRangeList<M>& pieces) {
    std::size_t total = 0;
    for (const UText<UTF8>& piece : pieces.Ranges()) {
      total += piece.Length();
    }
    if (total > N) {
      throw ConstDataCapacityExceeded();
    }
    char* out = bytes_;
    for (const UText<UTF8>& piece : pieces.Ranges()) {
      if (!piece.IsEmpty()) {
        std::memcpy(out, piece.begin(), piece.Length());
        out += piece.Length();
      }
    }
    *out = 0;
    length_ = static_cast<std::uint32_t>(total);
  }

  UText<UTF8> Text() const noexcept { return UText<UTF8>(bytes_, bytes_ + length_); }
  operator UText<UTF8>() const noexcept { return Text(); }
  // The bytes followed by a zero byte.
  const char* CString() const noexcept { return bytes_; }
  std::uint32_t Length() const noexcept { return length_; }

  // For formatters that write in place: N bytes of room, then SetLength with the count written.
  char* Buffer() noexcept { return bytes_; }
  // Sets the length and writes the two terminator bytes after it; more than N raises
  // ConstDataCapacityExceeded and changes nothing.
  void SetLength(std::size_t length) {
    if (length > N) {
      throw ConstDataCapacityExceeded();
    }
    length_ = static_cast<std::uint32_t>(length);
    bytes_[length] = 0;
    bytes_[length + 1] = 0;
  }

 private:
  std::uint32_t length_ = 0;
  char bytes_[N + 2];
};
