/*
 * Copies text from the front of a borrowed range and moves the position past what was copied.
 */
#include "Shared/Portable/Vantreel/Data/UStringReader.h"

#include <cstring>

#include "Shared/Portable/Vantreel/Data/Errors.h"

template <class E>
requires std::same_as<typename E::CodeUnit, char>
void UStringReader<E>::ReadExactly(char* begin, char* end) {
  // An empty or reversed request succeeds, even at the end of the text.
  if (!(end > begin)) {
    return;
  }
  const std::size_t wanted = static_cast<std::size_t>(end - begin);
  // AtEnd is asked first, so the subtraction is cast to an unsigned size only when it is positive.
  if (AtEnd() || static_cast<std::size_t>(end_ - position_) < wanted) {
    throw NoMoreText();
  }
  std::memcpy(begin, position_, wanted);
  position_ += wanted;
}

template <class E>
requires std::same_as<typename E::CodeUnit, char>
void UStringReader<E>::ReadSome(MutableByteRange& range) {
  ConstByteRange rest(position_, end_);
  CopyIntoRange(rest, range);
  position_ = rest.begin;
}

// The base class is instantiated here too, for the extern declaration in its own header.
template class UTextReader<UTF8>;
template class UStringReader<UTF8>;
