#pragma once
#include "Shared/Portable/Vantreel/Data/CharacterLexeme.h"
#include "Shared/Portable/Vantreel/Data/IgnoredTextLexeme.h"
#include "Shared/Portable/Vantreel/Data/Lexer.h"
#include "Shared/Portable/Vantreel/Time/ReservedWordLexeme.h"
#include "Shared/Portable/Vantreel/Time/TimeLexemeAcceptor.h"
#include "Shared/Portable/Vantreel/Time/TimeNumeralLexeme.h"

// The lexer of internet dates: TAB, LF, CR and space are skipped; a run of letters is a reserved
// word (weekday, month and zone names, military zone letters); a run of digits a numeral; any other
// byte one character. No blanks are needed between tokens ("1Jan2015" is 1, jan, 2015).
// Ownership: borrows the acceptor (the parser). Threads: one at a time.
class TimeLexer : public Lexer {
 public:
  explicit TimeLexer(TimeLexemeAcceptor& acceptor);

  // The reserved words, sorted by word; a constant of the program.
  static std::span<const ReservedWord<TimeParsingAction>> ReservedWords();

 protected:
  Lexeme& LexemeFor(char firstByte) override;

 private:
  IgnoredTextLexeme blanks_;
  ReservedWordLexeme<TimeParsingAction> words_;
  TimeNumeralLexeme numerals_;
  CharacterLexeme characters_;
};
