#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A text of at most N bytes held in place: a value longer than N is cut to its first N bytes
// without error. A BufferFiller fills it through Window(): clear it first, so that the filler's
// start is the text's start and its Begin empties the text again. Copies hold their own bytes.
// Threads: belongs to its owner's thread.
template <std::size_t N>
class FixedText {
 public:
  FixedText() noexcept : window_(bytes_, bytes_ + N) {}
  FixedText(const FixedText& other) noexcept : FixedText() { Assign(other.Text()); }
  FixedText& operator=(const FixedText& other) noexcept {
    if (this != &other) {
      Assign(other.Text());
    }
    return *this;
  }

  UText<UTF8> Text() const noexcept { return UText<UTF8>(bytes_, window_.position); }
  bool IsEmpty() const noexcept { return window_.position == bytes_; }
  void Clear() noexcept { window_.position = bytes_; }
  // The text becomes the first N bytes of `text`.
  void Assign(UText<UTF8> text) noexcept {
    const std::size_t length = std::min(text.Length(), N);
    if (length > 0) {
      std::memmove(bytes_, text.begin(), length);
    }
    window_.position = bytes_ + length;
  }
  // The writable window: its position is the text's end, its end the capacity's.
  MutableByteRange& Window() noexcept { return window_; }

 private:
  char bytes_[N];
  MutableByteRange window_;
};
