/*
 * Feeds text to two small lexers in blocks of various sizes and compares the tokens that reach a
 * recorder. A lexer picks a lexeme by the first byte of a token, and the lexeme then consumes
 * bytes, over several blocks if need be, until it meets one that is not its own. Tokens are logged
 * with their stream offsets, an end offset being one past the last byte, so a cut that loses,
 * repeats or shifts a byte changes the log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/CharacterLexeme.h"
#include "Shared/Portable/Vantreel/Data/IgnoredTextLexeme.h"
#include "Shared/Portable/Vantreel/Data/Lexer.h"
#include "Shared/Portable/Vantreel/Data/NumeralLexeme.h"
#include "Shared/Portable/Vantreel/Data/TextLexeme.h"

namespace {

using Tokens = std::vector<std::string>;

// Records what a parser would be told, with the stream offsets: characters, numerals, and text
// runs (the pieces joined, checked to follow each other without a gap).
struct RecordingAcceptor : EndLexemeAcceptor,
                           CharacterLexemeAcceptor,
                           NumeralLexemeAcceptor,
                           TextLexemeAcceptor {
  void BeginInput() override { tokens.push_back("begin"); }
  void EndInput(std::uint64_t offset) override {
    // A run still held here never got its AcceptTextRunEnd and is logged as open: the input
    // 007ab,cd gives cd@6-open.
    if (!run.empty()) {
      tokens.push_back(run + "@" + std::to_string(runStart) + "-open");
      run.clear();
    }
    tokens.push_back("end@" + std::to_string(offset));
  }
  void AcceptCharacter(std::uint64_t offset, char byte) override {
    tokens.push_back(std::string(1, byte) + "@" + std::to_string(offset));
  }
  void AcceptNumeral(std::uint64_t start, std::uint64_t end, std::uint64_t value) override {
    tokens.push_back(std::to_string(value) + "@" + std::to_string(start) + "-" +
                     std::to_string(end));
  }
  void AcceptOversizedNumeral(std::uint64_t start, std::uint64_t end) override {
    tokens.push_back("oversized@" + std::to_string(start) + "-" + std::to_string(end));
  }
  void AcceptText(std::uint64_t offset, UText<UTF8> piece) override {
    EXPECT_FALSE(piece.IsEmpty());
    // An empty run means that none is in progress, so this piece starts one. That works only while
    // pieces are never empty and the end of a run clears the string.
    if (run.empty()) {
      runStart = offset;
    }
    EXPECT_EQ(offset, runStart + run.size()) << "pieces of a run with a gap";
    run += piece.StdString();
  }
  void AcceptTextRunEnd(std::uint64_t offset) override {
    tokens.push_back(run + "@" + std::to_string(runStart) + "-" + std::to_string(offset));
    run.clear();
  }

  Tokens tokens;
  std::string run;
  std::uint64_t runStart = 0;
};

// A run of lower-case letters, delivered with its start and end offsets.
class WordLexeme : public Lexeme {
 public:
  explicit WordLexeme(Tokens& tokens) : tokens_(tokens) {}
  void Begin(std::uint64_t) override { word_.clear(); }
  // Returns false when the block runs out, as the word may go on in the next one, and true when
  // another byte ends it; that byte stays in the input for the next lexeme. A word that reaches
  // the end of the stream is delivered by a call of End from outside: the f in "ab, cde::\r\n f"
  // ends at 13 that way.
  bool Consume(std::uint64_t start, std::uint64_t offset, ConstByteRange& input) override {
    while (!input.IsEmpty() && *input.begin >= 'a' && *input.begin <= 'z') {
      word_.push_back(*input.begin++);
      ++offset;
    }
    if (input.IsEmpty()) {
      return false;
    }
    End(start, offset);
    return true;
  }
  void End(std::uint64_t start, std::uint64_t offset) override {
    tokens_.push_back(word_ + "@" + std::to_string(start) + "-" + std::to_string(offset));
  }

 private:
  Tokens& tokens_;
  std::string word_;
};

class TestLexer : public Lexer {
 public:
  // words_ writes into the acceptor's own token list, so words and characters land in one log in
  // stream order.
  explicit TestLexer(RecordingAcceptor& acceptor)
      : Lexer(acceptor),
        blanks_(WhitespaceCharacters()),
        characters_(acceptor),
        words_(acceptor.tokens) {}

 protected:
  Lexeme& LexemeFor(char byte) override {
    if (WhitespaceCharacters().Contains(byte)) {
      return blanks_;
    }
    if (byte >= 'a' && byte <= 'z') {
      return words_;
    }
    return characters_;
  }

 private:
  IgnoredTextLexeme blanks_;
  CharacterLexeme characters_;
  WordLexeme words_;
};

// Numerals, runs of letters and single characters.
class NumbersAndWordsLexer : public Lexer {
 public:
  explicit NumbersAndWordsLexer(RecordingAcceptor& acceptor)
      : Lexer(acceptor),
        numerals_(acceptor),
        words_(LetterCharacters(), acceptor),
        characters_(acceptor) {}

 protected:
  // No lexeme skips blanks here, so a blank would be logged as a character. A digit ends a run of
  // letters: x1 gives two tokens, x@0-1 and 1@1-2.
  Lexeme& LexemeFor(char byte) override {
    if (DecimalDigitCharacters().Contains(byte)) {
      return numerals_;
    }
    if (LetterCharacters().Contains(byte)) {
      return words_;
    }
    return characters_;
  }

 private:
  NumeralLexeme numerals_;
  TextLexeme words_;
  CharacterLexeme characters_;
};

// The block size must not be zero, or the loop would never advance. An empty text makes no Write
// call at all, only Begin and End.
template <class L = TestLexer>
Tokens Lex(const std::string& text, std::size_t block) {
  RecordingAcceptor acceptor;
  L lexer(acceptor);
  lexer.Begin();
  for (std::size_t at = 0; at < text.size(); at += block) {
    const std::size_t n = std::min(block, text.size() - at);
    lexer.Write(text.data() + at, text.data() + at + n);
  }
  lexer.End();
  return acceptor.tokens;
}

TEST(LexerTest, TokensDoNotDependOnHowTheTextIsCut) {
  const Tokens expected = {"begin", "ab@0-2", ",@2", "cde@4-7", ":@7", ":@8", "f@12-13", "end@13"};
  for (std::size_t block : {1, 2, 3, 100}) {
    SCOPED_TRACE("block " + std::to_string(block));
    EXPECT_EQ(Lex("ab, cde::\r\n f", block), expected);
  }
}

TEST(LexerTest, BeginStartsAFreshInput) {
  RecordingAcceptor acceptor;
  TestLexer lexer(acceptor);
  lexer.Begin();
  lexer.Write("xy", "xy" + 2);  // left open: a new Begin drops it
  lexer.Begin();
  lexer.Write(" z ", " z " + 3);
  lexer.End();
  // The first input leaves only its begin, and offsets count from zero again: z is at 1, after the
  // blank.
  EXPECT_EQ(acceptor.tokens, (Tokens{"begin", "begin", "z@1-2", "end@3"}));
  EXPECT_EQ(lexer.Offset(), 3u);
  EXPECT_EQ(Lex("", 1), (Tokens{"begin", "end@0"}));
}

struct LexemeCase {
  const char* text;
  Tokens tokens;
};
// A numeral's span covers its leading zeros: 007 has the value 7 but the offsets 0-3.
const LexemeCase kLexemeCases[] = {
    {"18446744073709551615", {"begin", "18446744073709551615@0-20", "end@20"}},
    {"18446744073709551616", {"begin", "oversized@0-20", "end@20"}},
    // Digits after the overflow are consumed, and the next numeral starts afresh.
    {"184467440737095516150,7", {"begin", "oversized@0-21", ",@21", "7@22-23", "end@23"}},
    {"007ab,cd", {"begin", "7@0-3", "ab@3-5", ",@5", "cd@6-open", "end@8"}},
    {"x1", {"begin", "x@0-1", "1@1-2", "end@2"}},
};

TEST(LexerTest, NumeralsAndTextRunsDoNotDependOnHowTheTextIsCut) {
  for (const LexemeCase& c : kLexemeCases) {
    for (std::size_t block : {1, 2, 3, 100}) {
      SCOPED_TRACE(std::string(c.text) + ", block " + std::to_string(block));
      EXPECT_EQ(Lex<NumbersAndWordsLexer>(c.text, block), c.tokens);
    }
  }
}

}  // namespace
