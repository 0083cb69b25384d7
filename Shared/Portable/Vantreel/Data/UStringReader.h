#pragma once
#include <concepts>

#include "Shared/Portable/Vantreel/Data/UTextReader.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Reads a text range from its first code unit to its last (a header value handed to a parser).
// Ownership: borrows the text, which must outlive the reader. Threads: one at a time.
template <class E>
requires std::same_as<typename E::CodeUnit, char>
class UStringReader : public UTextReader<E> {
 public:
  explicit UStringReader(UText<E> text) noexcept
      : position_(text.begin()), end_(text.IsEmpty() ? text.begin() : text.end()) {}

  bool AtEnd() override { return !(end_ > position_); }
  // Raises NoMoreText, having copied and consumed nothing, when fewer code units are left than the
  // range asks for.
  void ReadExactly(char* begin, char* end) override;
  void ReadSome(MutableByteRange& range) override;

 private:
  const char* position_;
  const char* end_;
};

extern template class UStringReader<UTF8>;
