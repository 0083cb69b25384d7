/*
 * Chooses from a token's first byte which of four lexemes reads it; three report to the parser,
 * while blanks are built without an acceptor.
 */
#include "Shared/Portable/Vantreel/Values/ManyVersionLexer.h"

namespace {

// Every byte value: a text run never ends before the input does.
const CharacterClass& AllBytes() {
  static constexpr CharacterClass kAll = ~CharacterClass();
  return kAll;
}

}  // namespace

ManyVersionLexer::ManyVersionLexer(ManyVersionLexemeAcceptor& acceptor) noexcept
    : Lexer(acceptor),
      separators_(acceptor),
      numerals_(acceptor),
      blanks_(WhitespaceCharacters()),
      text_(AllBytes(), acceptor) {}

Lexeme& ManyVersionLexer::LexemeFor(char firstByte) {
  if (firstByte == ',') {
    return separators_;
  }
  if (firstByte >= '0' && firstByte <= '9') {
    return numerals_;
  }
  // Tested before the fallback, since the text class contains blanks too.
  if (WhitespaceCharacters().Contains(firstByte)) {
    return blanks_;
  }
  return text_;
}
