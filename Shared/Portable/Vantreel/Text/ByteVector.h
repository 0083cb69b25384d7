#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Text/UText.h"

// A growable array of bytes: a standard vector of char with the edits that the XML and registration
// code use. Threads: one at a time.
class ByteVector : public std::vector<char> {
 public:
  using std::vector<char>::vector;

  // The content becomes a copy of the range (which may lie in this vector).
  void Assign(UText<UTF8> bytes);
  // The range is added at the end (it may lie in this vector).
  void Append(UText<UTF8> bytes);
  // The content as a range; an empty vector gives the null range.
  UText<UTF8> AsText() const noexcept {
    return empty() ? UText<UTF8>() : UText<UTF8>(data(), data() + size());
  }
};
