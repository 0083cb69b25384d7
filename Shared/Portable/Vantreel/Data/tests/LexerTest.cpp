#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/CharacterLexeme.h"
#include "Shared/Portable/Vantreel/Data/IgnoredTextLexeme.h"
#include "Shared/Portable/Vantreel/Data/Lexer.h"

namespace {

using Tokens = std::vector<std::string>;

// Records what a parser would be told, with the stream offsets.
struct RecordingAcceptor : EndLexemeAcceptor, CharacterLexemeAcceptor {
  void BeginInput() override { tokens.push_back("begin"); }
  void EndInput(std::uint64_t offset) override {
    tokens.push_back("end@" + std::to_string(offset));
  }
  void AcceptCharacter(std::uint64_t offset, char byte) override {
    tokens.push_back(std::string(1, byte) + "@" + std::to_string(offset));
  }
  Tokens tokens;
};

// A run of lower-case letters, delivered with its start and end offsets.
class WordLexeme : public Lexeme {
 public:
  explicit WordLexeme(Tokens& tokens) : tokens_(tokens) {}
  void Begin(std::uint64_t) override { word_.clear(); }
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

Tokens Lex(const std::string& text, std::size_t block) {
  RecordingAcceptor acceptor;
  TestLexer lexer(acceptor);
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
  EXPECT_EQ(acceptor.tokens, (Tokens{"begin", "begin", "z@1-2", "end@3"}));
  EXPECT_EQ(lexer.Offset(), 3u);
  EXPECT_EQ(Lex("", 1), (Tokens{"begin", "end@0"}));
}

}  // namespace
