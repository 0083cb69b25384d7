/*
 * Checks the conversion of text streams between encodings, with the source encoding fixed by type
 * or chosen at run time by its label. The encoding is handed over at Begin, the text follows in
 * Write, and the target sees a Begin and an End of its own around the converted blocks. The
 * recording target keeps the joined text and the length of each block apart, so a test can check
 * the content as well as how it was cut up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ASCIIConversion.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/StreamTranscoder.h"

namespace {

using namespace std::string_literals;

// Records the calls a transcoder makes on its target.
template <class E>
class RecordingReceiver : public UTextReceiver<E> {
 public:
  void Begin(const E&) override { calls.push_back("Begin"); }
  void Write(UText<E> piece) override {
    text += piece.StdString();
    blocks.push_back(piece.Length());
  }
  void End() override { calls.push_back("End"); }

  std::vector<std::string> calls;
  std::basic_string<typename E::CodeUnit> text;
  std::vector<std::size_t> blocks;
};

// The default argument serves encodings that are fully named by their type; an encoding chosen by
// label is passed in as an object. An exception from the transcoder passes through to the caller's
// EXPECT_THROW.
template <class From>
std::string Transcode(const std::string& input, const From& encoding = From()) {
  RecordingReceiver<UTF8> target;
  StreamTranscoder<UTF8, From> transcoder(target);
  transcoder.Begin(encoding);
  transcoder.Write(UText<From>(input.data(), input.data() + input.size()));
  transcoder.End();
  EXPECT_EQ(target.calls, (std::vector<std::string>{"Begin", "End"}));
  return target.text;
}

TEST(StreamTranscoderTest, ConvertsLatin1AndUSAsciiToUTF8) {
  // A Latin-1 byte from 0x80 up becomes two bytes: E9 gives C0 | (E9 >> 6) = C3 and 80 | (E9 & 3F)
  // = A9. Bytes up to 7F stay as they are.
  EXPECT_EQ(Transcode<Latin1>("caf\xE9 \xFF\x80\x7F"s), "caf\xC3\xA9 \xC3\xBF\xC2\x80\x7F"s);
  EXPECT_EQ(Transcode<USAscii>("plain \x01\x7F"s), "plain \x01\x7F"s);
  // US-ASCII ends at 7F; a higher byte raises an error and is not replaced.
  EXPECT_THROW(Transcode<USAscii>("caf\xE9"s), InvalidTextEncoding);
  EXPECT_THROW(ASCIIToUTF16("\x80"s), InvalidTextEncoding);
  EXPECT_EQ(ASCIIToUTF8("12.5"), "12.5");
  EXPECT_EQ(ASCIIToUTF16("12.5"), u"12.5");
}

TEST(StreamTranscoderTest, NamedTranscoderChoosesByLabel) {
  struct Case {
    const char* label;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"utf-8", "\xC3\xA9\xFF"s, "\xC3\xA9\xFF"s},  // passed through unchecked
      {"UTF-8", "a"s, "a"s},
      {"latin1", "\xE9"s, "\xC3\xA9"s},
      {"ISO_8859-1:1987", "\xE9"s, "\xC3\xA9"s},
      {"ASCII", "ok"s, "ok"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Transcode(c.input, IANANamedTextEncoding(c.label)), c.output);
  }
  EXPECT_THROW(Transcode("ok\xE9"s, IANANamedTextEncoding("us-ascii")), InvalidTextEncoding);
  RecordingReceiver<UTF8> target;
  SimpleIANATranscoder<UTF8> transcoder(target);
  EXPECT_THROW(transcoder.Begin(IANANamedTextEncoding("koi8-r")),
               EncodingUnknownToSimpleIANATranscoder);
  // An unknown label is refused before the target's Begin is called, so the target is left without
  // a stream to end.
  EXPECT_TRUE(target.calls.empty());
  // Case doesn't matter in a label but the hyphen does: "UTF-8" is known and "utf8" is not.
  EXPECT_THROW(transcoder.Begin(IANANamedTextEncoding("utf8")),
               EncodingUnknownToSimpleIANATranscoder);
}

// The output grows past the 4,096-byte buffer, which must be handed on whole and in order.
TEST(StreamTranscoderTest, LongWritesArriveWholeAndInOrder) {
  std::string latin1;
  std::string utf8;
  for (int i = 0; i < 10000; ++i) {
    // 7 is odd, so i * 7 runs through all 256 byte values before it repeats, mixing one-byte and
    // two-byte results at the block borders.
    const unsigned char byte = static_cast<unsigned char>(i * 7);
    latin1 += static_cast<char>(byte);
    if (byte < 0x80) {
      utf8 += static_cast<char>(byte);
    } else {
      utf8 += static_cast<char>(0xC0 | (byte >> 6));
      utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  RecordingReceiver<UTF8> target;
  StreamTranscoder<UTF8, Latin1> transcoder(target);
  transcoder.Begin(Latin1());
  transcoder.Write(UText<Latin1>(latin1.data(), latin1.data() + latin1.size()));
  transcoder.End();
  EXPECT_EQ(target.text, utf8);
  // 4992 of the 10000 bytes are 0x80 or above, so the output has 14992 bytes and needs at least
  // four blocks of 4096.
  EXPECT_GT(target.blocks.size(), 3u);
  for (const std::size_t block : target.blocks) {
    EXPECT_LE(block, 4096u);
  }

  const std::string ascii(10000, 'a');
  EXPECT_EQ(ASCIIToUTF16(ascii), std::u16string(10000, u'a'));
}

}  // namespace
