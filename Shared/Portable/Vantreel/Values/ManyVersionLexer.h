#pragma once
#include "Shared/Portable/Vantreel/Data/CharacterLexeme.h"
#include "Shared/Portable/Vantreel/Data/IgnoredTextLexeme.h"
#include "Shared/Portable/Vantreel/Data/Lexer.h"
#include "Shared/Portable/Vantreel/Data/NumeralLexeme.h"
#include "Shared/Portable/Vantreel/Data/TextLexeme.h"
#include "Shared/Portable/Vantreel/Values/ManyVersionLexemeAcceptor.h"

// The lexer of many-version text. The first byte of a token chooses its lexeme: "," is a one-byte
// separator, "0"-"9" start a numeral, TAB, LF, CR and space start an ignored run, and any other
// byte starts a text run that takes every byte value, so it runs to the end of the input. Tokens
// continue across writes, so the text may be written in pieces of any size.
// Ownership: borrows the acceptor (the parser), which must outlive the lexer. Threads: one at a
// time.
class ManyVersionLexer : public Lexer {
 public:
  explicit ManyVersionLexer(ManyVersionLexemeAcceptor& acceptor) noexcept;

 protected:
  Lexeme& LexemeFor(char firstByte) override;

 private:
  CharacterLexeme separators_;
  NumeralLexeme numerals_;
  IgnoredTextLexeme blanks_;
  TextLexeme text_;
};
