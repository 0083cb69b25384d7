#pragma once
#include <concepts>

#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/Encodings.h"

// The pull interface of text in an encoding E whose code units are bytes (UTF8): the text twin of
// DataReader, without Rewind. TransferText pumps one into a UTextReceiver.
// Threads: one at a time.
template <class E>
requires std::same_as<typename E::CodeUnit, char>
class UTextReader {
 public:
  virtual ~UTextReader() = default;

  // True when no code unit is left.
  virtual bool AtEnd() = 0;
  // True while code units are left.
  virtual bool HasData() { return !AtEnd(); }
  // Fills the whole of [begin, end), or raises NoMoreText when fewer code units are left.
  virtual void ReadExactly(char* begin, char* end) = 0;
  // Copies as many code units as are left and fit, advancing the range's position.
  virtual void ReadSome(MutableByteRange& range) = 0;
};

extern template class UTextReader<UTF8>;
