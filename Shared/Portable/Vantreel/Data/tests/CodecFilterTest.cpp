/*
 * Drives the hex and Base64 filters with small inputs and compares their output with literal text.
 * A table of cases runs through FilterInBlocks at several block sizes, since a filter keeps
 * unfinished pairs or bit groups between calls. Later tests call Filter and Flush directly on
 * short ranges: the input range shrinks as bytes are read and the output's position advances as
 * bytes are written, so the two show how far a call got.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Data/DataFilterer.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "tests/fakes/FilterInBlocks.h"

namespace {

using namespace std::string_literals;

// Gives the filter types one factory signature, so that a table row can name its filter and each
// run can start from a new one.
template <class F>
std::unique_ptr<DataFilter> Make() {
  return std::make_unique<F>();
}

struct CodecCase {
  const char* name;
  std::function<std::unique_ptr<DataFilter>()> make;
  std::string in, out;
};
// Strings with a zero byte need the s suffix: built from a plain literal, they would end at the
// zero. In the alphabet row FB EF BE splits into four groups of 111110, each 62 or '+', and 00 10
// 83 into 0, 1, 2, 3, hence ABCD.
const CodecCase kCases[] = {
    {"HexWritesLowerCase", Make<HexEncoder>, "\x00\xAB\xFF"s, "00abff"},
    {"HexReadsEitherCase", Make<HexDecoder>, "00ABff", "\x00\xAB\xFF"s},
    {"HexEncodesEmpty", Make<HexEncoder>, "", ""},
    {"HexDecodesEmpty", Make<HexDecoder>, "", ""},
    {"Base64PadsOneByteWithTwo", Make<Base64Encoder>, "f", "Zg=="},
    {"Base64PadsTwoBytesWithOne", Make<Base64Encoder>, "fo", "Zm8="},
    {"Base64FullGroupHasNoPadding", Make<Base64Encoder>, "foo", "Zm9v"},
    {"Base64UsesTheWholeAlphabet", Make<Base64Encoder>, "\xFB\xEF\xBE\x00\x10\x83"s, "++++ABCD"},
    {"Base64EncodesEmpty", Make<Base64Encoder>, "", ""},
    {"Base64SkipsBlanksAndLineBreaks", Make<Base64Decoder>, "Zm 9v\r\n", "foo"},
    {"Base64DecodesPlusAndSlashApart", Make<Base64Decoder>, "++//ABCD",
     "\xFB\xEF\xFF\x00\x10\x83"s},
    {"Base64TwoCharactersGiveOneByte", Make<Base64Decoder>, "Zg", "f"},
    {"Base64IgnoresPadding", Make<Base64Decoder>, "Zm8=", "fo"},
    {"Base64DropsALoneLeftoverCharacter", Make<Base64Decoder>, "Zm9vY", "foo"},
    {"Base64DecodesEmpty", Make<Base64Decoder>, "", ""},
};

// State must survive block boundaries (half a hex pair, pending Base64 bits).
TEST(CodecFilterTest, OutputDoesNotDependOnBlockSize) {
  for (const CodecCase& c : kCases) {
    for (std::size_t block : {1, 2, 3, 1024}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      EXPECT_EQ(FilterInBlocks(*c.make(), c.in, block), c.out);
    }
  }
}

TEST(CodecFilterTest, WholeBufferFunctionsAgreeWithTheFilters) {
  const std::string bytes = "\x00\x01\x7F\x80\xFE\xFF relay"s;
  EXPECT_EQ(HexDecode(HexEncode(bytes)), bytes);
  EXPECT_EQ(Base64Decode(Base64Encode(bytes)).AsText(), UText<UTF8>(bytes));
  EXPECT_EQ(Base64EncodeToUString("foob"), "Zm9vYg==");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_TRUE(Base64Decode("").empty());
}

TEST(CodecFilterTest, HexDecodingRefusesNonDigitsAndOddCounts) {
  for (const char* text : {"abc", "0g", "0x10", "ab cd", "\xC3\xA9"}) {
    for (std::size_t block : {1, 2, 1024}) {
      SCOPED_TRACE(std::string(text) + ", block " + std::to_string(block));
      HexDecoder decoder;
      EXPECT_THROW(FilterInBlocks(decoder, text, block), InvalidHexDigit);
    }
  }
}

TEST(CodecFilterTest, HexEncoderCompletesAHalfPairOnTheNextCall) {
  HexEncoder encoder;
  const std::string input = "\xAB\xCD"s;
  ConstByteRange in(input);
  char out[8];
  // Three places take both digits of AB and the first of CD. The input is then used up while the d
  // waits inside the encoder, so an empty input alone does not mean that the output is complete.
  MutableByteRange odd(out, out + 3);
  encoder.Filter(in, odd);
  EXPECT_EQ(std::string(out, 3), "abc");
  EXPECT_TRUE(in.IsEmpty());
  EXPECT_FALSE(encoder.IsFlushed());

  MutableByteRange rest(out + 3, out + 8);
  encoder.Filter(in, rest);  // no input left: only the held digit
  EXPECT_EQ(std::string(out, rest.position - out), "abcd");
  EXPECT_TRUE(encoder.IsFlushed());
}

TEST(CodecFilterTest, Base64KeepsItsStateAcrossOneByteOutputs) {
  // The smallest output ranges a caller can give: the pending bits must neither grow without bound
  // nor be lost.
  const std::string input = "any carnal pleasure.";
  Base64Encoder encoder;
  ConstByteRange in(input);
  std::string encoded;
  // Flush may run only once the input is used up, because it ends the text with padding: 20 bytes
  // are six groups of three and two over, giving 28 characters with one '=' at the end.
  while (!in.IsEmpty() || !encoder.IsFlushed()) {
    char byte;
    MutableByteRange one(&byte, &byte + 1);
    if (in.IsEmpty()) {
      encoder.Flush(one);
    } else {
      encoder.Filter(in, one);
    }
    encoded.append(&byte, one.position);
  }
  EXPECT_EQ(encoded, "YW55IGNhcm5hbCBwbGVhc3VyZS4=");

  Base64Decoder decoder;
  ConstByteRange text(encoded);
  std::string decoded;
  while (!text.IsEmpty()) {
    char byte;
    MutableByteRange one(&byte, &byte + 1);
    decoder.Filter(text, one);
    decoded.append(&byte, one.position);
  }
  EXPECT_EQ(decoded, input);
}

TEST(CodecFilterTest, Base64DecoderStopsAtAFullOutputAndRaisesWithoutRoom) {
  Base64Decoder decoder;
  ConstByteRange in(UText<UTF8>("Zm9v"));
  char out[2];
  MutableByteRange two(out, out + 2);
  decoder.Filter(in, two);
  EXPECT_EQ(std::string(out, 2), "fo");
  EXPECT_EQ(UText<UTF8>(in), "v");  // the rest of the input is left unread

  // The full range above ended its call quietly after two bytes of progress; with v still unread
  // and no room at all, the call raises instead.
  MutableByteRange none(out, out);
  EXPECT_THROW(decoder.Filter(in, none), DataOverflow);
}

}  // namespace
