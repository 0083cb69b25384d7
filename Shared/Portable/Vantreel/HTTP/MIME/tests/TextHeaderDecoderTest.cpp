/*
 * Tests encoded words at two levels: HeaderTranscoder, which turns a whole header value into
 * UTF-8, and the TextHeaderDecoder, whose plain segments and words a recorder logs. Values are
 * sent in several block sizes, since a word can be cut at any byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/HeaderTranscoder.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/TextHeaderDecoder.h"
#include "tests/fakes/MessageRecorders.h"

namespace {

using namespace std::string_literals;

const std::size_t kBlocks[] = {1, 2, 3, 1024};

std::string ToUTF8(const std::string& value, std::size_t block) {
  UStringBuilder<UTF8> text;
  HeaderTranscoder<UTF8> transcoder;
  WriteInBlocks(transcoder.Attach(text), value, block);
  return text.Text().StdString();
}

// One byte more than the decoder can hold: "=?", the name, "?", the letter and "?" take 2 + 80 + 3
// = 85 bytes at most. It must stand above kWordCases, which uses it while being initialized.
const std::string kLongCharset(81, 'c');

struct WordCase {
  std::string value;
  std::string text;
};
const WordCase kWordCases[] = {
    {"=?iso-8859-1?Q?a_b=3D?=", "a b="},
    {"=?utf-8?B?w6k=?=", "\xC3\xA9"},
    {"=?UTF-8?b?YQ==?=", "a"},
    {"=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab"},
    {"=?utf-8?Q?a?= \t =?utf-8?q?b?=", "ab"},
    {"=?utf-8?Q?a?= x", "a x"},
    {"=?utf-8?Q?a?= =b", "a =b"},
    {"=?utf-8?Q?a?= ==?utf-8?Q?b?=", "a =b"},
    {"x ==?utf-8?Q?b?=", "x =b"},
    {"=?iso-8859-1?Q?=3d?=", "="},
    {"=?us-ascii?Q?=G1=?=", "=G1="},
    {"=?utf-8?Q?a?b?"
     "?=",
     "a?b?"},
    {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
    {"=?" + kLongCharset + "?Q?a?=", "=?" + kLongCharset + "?Q?a?="},
    {"=?utf-8?QQ?a?=", "=?utf-8?QQ?a?="},
    {"caf\xE9"s, "caf\xC3\xA9"},
    {"=?utf-8?Q?unterminated", "unterminated"},
    {"a =?utf-8", "a =?utf-8"},
    {"", ""},
};

// A candidate word, its charset name and the blanks after a word may be cut between any writes.
TEST(HeaderTranscoderTest, DecodedTextDoesNotDependOnHowTheValueIsCut) {
  for (const WordCase& c : kWordCases) {
    for (std::size_t block : kBlocks) {
      SCOPED_TRACE(c.value + ", block " + std::to_string(block));
      EXPECT_EQ(ToUTF8(c.value, block), c.text);
    }
  }
}

// These failures come from writing a word's text, after its charset was accepted, so the decoder
// does not fall back to plain text. The label of 60 bytes is below the decoder's own limit of 80
// and thus reaches the transcoder.
TEST(HeaderTranscoderTest, LabelsAreCheckedWhenTheWordIsWritten) {
  for (std::size_t block : kBlocks) {
    SCOPED_TRACE("block " + std::to_string(block));
    EXPECT_THROW(ToUTF8("=?koi8-r?Q?x?=", block), EncodingUnknownToSimpleIANATranscoder);
    EXPECT_THROW(ToUTF8("=?us-ascii?Q?=E9?=", block), InvalidTextEncoding);
    // An over-long label is the header's fault: an expected ConstDataCapacityExceeded.
    EXPECT_THROW(ToUTF8("=?" + std::string(60, 'a') + "?Q?x?=", block), CharsetLabelTooLong);
  }
}

// Logs each segment as P(bytes) or its charset name in brackets and (bytes); refuses "koi8-r".
class SegmentRecorder : public MulticharsetTextReceiver {
 public:
  void Start() override { log += "<"; }
  DataReceiver& PlainText() override {
    log += "P";
    return value_;
  }
  DataReceiver& Charset(UText<UTF8> name) override {
    // Thrown before anything is logged, so the refused word appears only as the plain text the
    // decoder makes of it.
    if (name == UText<UTF8>("koi8-r")) {
      throw EncodingUnknownToSimpleIANATranscoder();
    }
    log += "[" + name.StdString() + "]";
    return value_;
  }
  void End() override { log += ">"; }

  std::string log;

 private:
  ValueRecorder value_{log};
};

TEST(TextHeaderDecoderTest, SegmentsAlternateInTheOrderOfTheValue) {
  // Here text is the expected log, not decoded text. In the third value "=" directly after a
  // closed word opens the next one, with no blank needed between them.
  const WordCase cases[] = {
      {"a =?x?Q?b?= c", "<P(a )[x](b)P( c)>"},
      {"=?koi8-r?Q?x?=", "<P(=?koi8-r?Q?x?=)>"},  // a refused charset stays plain, byte for byte
      {"=?x?B?YQ==?==?y?Q?b?=", "<[x](a)[y](b)>"},
      {"plain", "<P(plain)>"},
  };
  for (const WordCase& c : cases) {
    for (std::size_t block : kBlocks) {
      SCOPED_TRACE(c.value + ", block " + std::to_string(block));
      SegmentRecorder recorder;
      TextHeaderDecoder decoder(recorder);
      WriteInBlocks(decoder, c.value, block);
      EXPECT_EQ(recorder.log, c.text);
    }
  }
}

}  // namespace
