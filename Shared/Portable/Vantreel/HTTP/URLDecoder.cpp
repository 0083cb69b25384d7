/*
 * Decodes percent escapes with a small state machine that can stop at any byte. Filter advances
 * both ranges until it lacks input or room, and an escape cut off there waits in state_ and digit_
 * for the next call. Flush, after the last input, writes out what an unfinished escape still
 * holds.
 */
#include "Shared/Portable/Vantreel/HTTP/URLDecoder.h"

#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

void URLDecoder::Filter(ConstByteRange& input, MutableByteRange& output) {
  for (;;) {
    if (state_ == 0) {
      while (!input.IsEmpty() && !output.IsFull() && *input.begin != '%') {
        *output.position++ = *input.begin++;
      }
      if (input.IsEmpty() || output.IsFull()) {
        return;
      }
      ++input.begin;  // the "%"
      state_ = 1;
    } else if (state_ == 3) {
      // Needs room but no input, so the held digit can go out after the input has ended.
      if (output.IsFull()) {
        return;
      }
      *output.position++ = digit_;
      state_ = 0;
    } else {
      if (input.IsEmpty() || output.IsFull()) {
        return;
      }
      const char next = *input.begin;
      const bool isDigit = HexDigitCharacters().Contains(next);
      if (state_ == 1 && isDigit) {
        digit_ = next;
        ++input.begin;
        state_ = 2;
      } else if (isDigit) {
        *output.position++ = static_cast<char>(HexDigitValue(digit_) * 16 + HexDigitValue(next));
        ++input.begin;
        state_ = 0;
      } else {
        // Not an escape: the "%" (and the digit) pass as written, and "next" is read again.
        *output.position++ = '%';
        // "next" has not been consumed: in "%%41" the first "%" passes and the second opens an
        // escape, giving "%A".
        state_ = state_ == 2 ? 3 : 0;
      }
    }
  }
}

void URLDecoder::Flush(MutableByteRange& output) {
  if (state_ == 1 && !output.IsFull()) {
    *output.position++ = '%';
    state_ = 0;
  }
  // With room for one byte, an open "%4" writes "%" and stays in state 3; another call writes the
  // "4".
  if (state_ == 2 && !output.IsFull()) {
    *output.position++ = '%';
    state_ = 3;
  }
  if (state_ == 3 && !output.IsFull()) {
    *output.position++ = digit_;
    state_ = 0;
  }
}
