/*
 * Converts ASCII text by running the stream transcoder once over the whole input into a presized
 * string builder.
 */
#include "Shared/Portable/Vantreel/Data/ASCIIConversion.h"

#include <algorithm>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/StreamTranscoder.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"

namespace {

// One transcoder into a builder sized `unitsPerByte` per input byte: Begin, one Write, End.
template <class To>
AutoUString<To> TranscodeASCII(UText<UTF8> asciiText, std::size_t unitsPerByte) {
  // Capped before the cast, since a larger product would wrap to a small 32-bit hint. Ten input
  // bytes give a hint of 40 units for UTF-8 and 10 for UTF-16.
  const std::size_t hint = std::min<std::size_t>(asciiText.Length() * unitsPerByte, UINT32_MAX);
  UStringBuilder<To> builder(static_cast<std::uint32_t>(hint));
  StreamTranscoder<To, USAscii> transcoder(builder);
  transcoder.Begin(USAscii());
  transcoder.Write(UText<USAscii>(asciiText.begin(), asciiText.end()));
  transcoder.End();
  return builder.TakeString();
}

}  // namespace

AutoUString<UTF8> ASCIIToUTF8(UText<UTF8> asciiText) { return TranscodeASCII<UTF8>(asciiText, 4); }

AutoUString<UTF16> ASCIIToUTF16(UText<UTF8> asciiText) {
  return TranscodeASCII<UTF16>(asciiText, 1);
}
