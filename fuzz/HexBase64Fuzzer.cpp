// Hex and Base64 decoding of outside text (digests, protected values, MIME bodies). The whole-text
// decoders agree with their filters driven in blocks of any input and output size, Base64 agrees
// with a decoder written from the alphabet, and what is encoded decodes back to the same bytes.
// The input is a byte (block sizes) and the text.
#include <string>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "fuzz/FuzzStreams.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The filter over the text in input blocks of `in` bytes and output rooms of `out` bytes, then
// flushed.
std::string FilterInBlocks(DataFilter& filter, std::string_view text, std::size_t in,
                           std::size_t out) {
  std::string result;
  std::string room(out, '\0');
  for (std::size_t at = 0; at < text.size(); at += in) {
    ConstByteRange input(text.data() + at, text.data() + std::min(text.size(), at + in));
    while (input.Length() != 0) {
      MutableByteRange output(room.data(), room.data() + room.size());
      const std::size_t before = input.Length();
      filter.Filter(input, output);
      FUZZ_CHECK(input.Length() < before || output.position != room.data());
      result.append(room.data(), output.position);
    }
  }
  while (!filter.IsFlushed()) {
    MutableByteRange output(room.data(), room.data() + room.size());
    filter.Flush(output);
    FUZZ_CHECK(output.position != room.data() || filter.IsFlushed());
    result.append(room.data(), output.position);
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  const std::size_t in = choice % 8 + 1;
  const std::size_t out = choice / 8 % 8 + 1;
  const std::string_view text = input.Rest();
  const UText<UTF8> utext(text.data(), text.data() + text.size());

  std::string hex;
  const bool hexDecoded = FuzzExpecting<InvalidHexDigit>([&] { hex = HexDecode(utext); });
  std::string hexInBlocks;
  const bool hexDecodedInBlocks = FuzzExpecting<InvalidHexDigit>([&] {
    HexDecoder decoder;
    hexInBlocks = FilterInBlocks(decoder, text, in, out);
  });
  FUZZ_CHECK(hexDecoded == hexDecodedInBlocks);
  if (hexDecoded) {
    FUZZ_CHECK(hex == hexInBlocks);
    std::string lower(text);
    for (char& c : lower) {
      c = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    FUZZ_CHECK(HexEncode(hex) == lower);
  }

  const ByteVector base64 = Base64Decode(utext);
  const std::string reference = DecodeBase64ByTheAlphabet(text);
  FUZZ_CHECK(base64.AsText().View() == reference);
  Base64Decoder decoder;
  FUZZ_CHECK(FilterInBlocks(decoder, text, in, out) == reference);

  // Encoding any bytes, in blocks too, and decoding gives them back.
  const std::string encoded = Base64Encode(utext);
  Base64Encoder encoder;
  FUZZ_CHECK(FilterInBlocks(encoder, text, in, out) == encoded);
  FUZZ_CHECK(encoded.size() == (text.size() + 2) / 3 * 4);
  FUZZ_CHECK(DecodeBase64ByTheAlphabet(encoded) == text);
  FUZZ_CHECK(HexDecode(HexEncode(utext)) == text);
  return 0;
}
