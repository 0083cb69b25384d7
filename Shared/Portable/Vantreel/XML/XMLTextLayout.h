#pragma once
// Internal to XML/: what the two writers share about laying out and escaping their output.
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// Sends the text to "write" with every byte for which "replacement(byte, scratch)" gives a non-null
// range replaced by that range; the runs of other bytes go out in one piece each. "scratch" is room
// for 8 bytes that a replacement may be built in.
template <class Replacement, class Write>
void WriteReplacingBytes(UText<UTF8> text, Replacement replacement, Write write) {
  const char* run = text.begin();
  for (const char* p = run; p < text.end(); ++p) {
    char scratch[8];
    const UText<UTF8> replaced = replacement(*p, scratch);
    if (replaced.begin() == nullptr) {
      continue;
    }
    if (p > run) {
      write(UText<UTF8>(run, p));
    }
    write(replaced);
    run = p + 1;
  }
  if (text.end() > run) {
    write(UText<UTF8>(run, text.end()));
  }
}

// The line break of an indentation mode: in modes 0 and 1 "breakLine()", then in mode 0 "tabs"
// TABs through "write"; nothing in other modes.
template <class Break, class Write>
void WriteLineBreak(std::int32_t mode, std::size_t tabs, Break breakLine, Write write) {
  if (mode != 0 && mode != 1) {
    return;
  }
  breakLine();
  for (std::size_t i = 0; mode == 0 && i < tabs; ++i) {
    write(UText<UTF8>("\t"));
  }
}
