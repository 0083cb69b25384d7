/*
 * Converts single-byte text to UTF-8 or UTF-16 through one buffered loop that takes the per-byte
 * converter as a parameter. The Write methods first relabel their input as UTF8 so that the loop
 * needs one input type; that label says nothing about the real encoding. For text labelled by
 * charset name, Begin must come before Write, since it records the choice that Write switches on.
 */
#include "Shared/Portable/Vantreel/Data/StreamTranscoder.h"

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Text/CharsetNames.h"

namespace {

constexpr std::size_t kBufferBytes = 4096;

// Converts `input` byte by byte with `put(byte, out)`, which writes at most `room` units at `out`
// and returns the new end, through a buffer of 4096 bytes handed to `target` whenever fewer than
// `room` units are free, and at the end when it holds anything.
template <class To, class Put>
void ConvertThroughBuffer(UText<UTF8> input, UTextReceiver<To>& target, std::size_t room, Put put) {
  using Unit = typename To::CodeUnit;
  // Counted in units, not bytes: 4096 for char, 2048 for char16_t.
  constexpr std::size_t kUnits = kBufferBytes / sizeof(Unit);
  Unit buffer[kUnits];
  Unit* out = buffer;
  for (const char byte : input.View()) {
    out = put(static_cast<unsigned char>(byte), out);
    // Tested after each byte, so the next put finds at least `room` units free; the put functions
    // do no bounds check themselves.
    if (static_cast<std::size_t>(buffer + kUnits - out) < room) {
      target.Write(UText<To>(buffer, out));
      out = buffer;
    }
  }
  // Skips an empty Write when the input was empty or the last byte had just caused a flush.
  if (out != buffer) {
    target.Write(UText<To>(buffer, out));
  }
}

template <class Unit>
Unit* PutASCII(unsigned char byte, Unit* out) {
  if (byte >= 0x80) {
    throw InvalidTextEncoding();
  }
  *out = static_cast<Unit>(byte);
  return out + 1;
}

// The top two bits go into the lead byte and the low six into the second: FC gives C0 | 3 = C3,
// then 80 | 3C = BC.
char* PutLatin1(unsigned char byte, char* out) {
  if (byte < 0x80) {
    *out++ = static_cast<char>(byte);
  } else {
    *out++ = static_cast<char>(0xC0 | (byte >> 6));
    *out++ = static_cast<char>(0x80 | (byte & 0x3F));
  }
  return out;
}

template <class E>
UText<UTF8> Bytes(UText<E> text) {
  return UText<UTF8>(text.begin(), text.end());
}

void WriteASCII(UText<UTF8> bytes, UTextReceiver<UTF8>& target) {
  ConvertThroughBuffer(bytes, target, 4, PutASCII<char>);
}

void WriteLatin1(UText<UTF8> bytes, UTextReceiver<UTF8>& target) {
  ConvertThroughBuffer(bytes, target, 4, PutLatin1);
}

}  // namespace

void StreamTranscoder<UTF8, USAscii>::Begin(const USAscii&) { Target().Begin(UTF8()); }

void StreamTranscoder<UTF8, USAscii>::Write(UText<USAscii> text) {
  WriteASCII(Bytes(text), Target());
}

void StreamTranscoder<UTF16, USAscii>::Begin(const USAscii&) { Target().Begin(UTF16()); }

void StreamTranscoder<UTF16, USAscii>::Write(UText<USAscii> text) {
  ConvertThroughBuffer(Bytes(text), Target(), 2, PutASCII<char16_t>);
}

void StreamTranscoder<UTF8, Latin1>::Begin(const Latin1&) { Target().Begin(UTF8()); }

void StreamTranscoder<UTF8, Latin1>::Write(UText<Latin1> text) {
  WriteLatin1(Bytes(text), Target());
}

void StreamTranscoder<UTF8, IANANamedTextEncoding>::Begin(const IANANamedTextEncoding& encoding) {
  if (EquivalentLabels(encoding.Text(), "utf-8")) {
    source_ = Source::UTF8;
  } else if (EquivalentLabels(encoding.Text(), "iso-8859-1")) {
    source_ = Source::Latin1;
  } else if (EquivalentLabels(encoding.Text(), "us-ascii")) {
    source_ = Source::USAscii;
  } else {
    throw EncodingUnknownToSimpleIANATranscoder();
  }
  Target().Begin(UTF8());
}

void StreamTranscoder<UTF8, IANANamedTextEncoding>::Write(UText<IANANamedTextEncoding> text) {
  switch (source_) {
    case Source::UTF8:
      // Handed on in one piece without the buffer, so this block can be longer than 4096 bytes.
      Target().Write(Bytes(text));
      return;
    case Source::Latin1:
      WriteLatin1(Bytes(text), Target());
      return;
    case Source::USAscii:
      WriteASCII(Bytes(text), Target());
      return;
  }
}
