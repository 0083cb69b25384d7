/*
 * Checks how StructuredFieldMaker cuts a header value into tokens, quoted strings, comments,
 * domain literals and delimiters. A recorder writes the calls it receives into one string, which a
 * table compares for several block sizes. A last test sends control bytes outside quotes, which
 * must throw InvalidMIMEData.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"
#include "tests/fakes/MessageRecorders.h"

namespace {

using namespace std::string_literals;

// Logs each piece as its kind and its bytes: T(token) Q(quoted) C(comment) L(literal), a delimiter
// as D and its byte. Claims "=", as the content-type and cookie receivers do.
class PieceRecorder : public StructuredFieldReceiver {
 public:
  void Start() override { log += "<"; }
  void Delimiter(char byte) override { log += std::string("D") + byte + " "; }
  DataReceiver& Token() override { return Open("T"); }
  DataReceiver& QuotedString() override { return Open("Q"); }
  DataReceiver& DomainLiteral() override { return Open("L"); }
  DataReceiver& Comment() override { return Open("C"); }
  void End() override { log += ">"; }
  const CharacterClass& Delimiters() const override { return claimed_; }

  std::string log;

 private:
  // Only the kind is logged here; value_ adds the brackets and the bytes between them.
  DataReceiver& Open(const char* kind) {
    log += kind;
    return value_;
  }
  // "=" splits tokens only because it is claimed here, while bytes like "." and ";" do so unasked.
  // "/" is not claimed and so stays inside a token.
  CharacterClass claimed_ = CharacterClass().Add('=');
  ValueRecorder value_{log};
};

std::string Cut(const std::string& value, std::size_t block) {
  PieceRecorder recorder;
  StructuredFieldMaker maker(recorder);
  WriteInBlocks(maker, value, block);
  return recorder.log;
}

struct PieceCase {
  const char* name;
  std::string value;
  std::string pieces;
};
// Outer quotes and brackets are dropped and a backslash gives way to the byte after it, but inner
// parentheses of a comment are kept as text. In "(a(b)" the depth is still 1 at the end of the
// value, so the comment ends there with the text "a(b)".
const PieceCase kCases[] = {
    {"TokensAndDelimiters", "a=b; c", "<T(a)D= T(b)D; T(c)>"},
    {"QuotedStringLosesQuotesAndEscapes", R"(c="d \"e\"\\")", R"(<T(c)D= Q(d "e"\)>)"},
    {"CommentsNest", "x (y (z) w) v", "<T(x)C(y (z) w)T(v)>"},
    {"EscapedParenthesisDoesNotClose", R"((a\)b))", "<C(a)b)>"},
    {"DomainLiteral", R"([1.2\]3]@)", "<L(1.2]3)D@ >"},
    {"FixedDelimitersEndTokens", "a.b,c:d<e>f", "<T(a)D. T(b)D, T(c)D: T(d)D< T(e)D> T(f)>"},
    {"HighBytesAndDeleteAreTokenBytes", "\x7F\xC3\xA9/?", "<T(\x7F\xC3\xA9/?)>"},
    {"ControlBytesInsideQuotesAreText", "\"a\x01\tb\"", "<Q(a\x01\tb)>"},
    {"UnterminatedPiecesEndAtTheEnd", "\"abc", "<Q(abc)>"},
    {"UnterminatedComment", "(a(b)", "<C(a(b))>"},
    {"EmptyValue", "", "<>"},
    {"BlanksOnly", " \t ", "<>"},
};

// A piece, an escape or a comment's depth may be cut between any two writes.
TEST(StructuredFieldMakerTest, PiecesDoNotDependOnHowTheValueIsCut) {
  for (const PieceCase& c : kCases) {
    for (std::size_t block : {1, 2, 3, 1024}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      EXPECT_EQ(Cut(c.value, block), c.pieces);
    }
  }
}

// Blanks and tabs between pieces are skipped, but CR and LF are not, so an unfolded value is
// refused. The s suffix keeps the zero byte, where a plain literal would end at it.
TEST(StructuredFieldMakerTest, ControlByteWherePieceBeginsIsInvalid) {
  for (const std::string& value : {"a\x01"s, "\x01"s, "a \r\n b"s, "a\0b"s}) {
    SCOPED_TRACE(value);
    EXPECT_THROW(Cut(value, 1024), InvalidMIMEData);
  }
}

}  // namespace
