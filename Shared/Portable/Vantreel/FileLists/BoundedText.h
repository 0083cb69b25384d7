#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// A text field of a file list kept in a fixed buffer of N bytes, so that reading a header value
// allocates nothing: bytes beyond the capacity are dropped (BoundedTextFiller). A field that is
// full may have been cut. Copied by value. Threads: a plain value.
template <std::size_t N>
struct BoundedText {
  static constexpr std::size_t kCapacity = N;

  char bytes[N] = {};
  std::uint32_t length = 0;

  UText<UTF8> Text() const noexcept { return UText<UTF8>(bytes, bytes + length); }
  bool IsEmpty() const noexcept { return length == 0; }
  // The value had N bytes or more.
  bool IsFull() const noexcept { return length >= N; }
  void Clear() noexcept { length = 0; }
};
