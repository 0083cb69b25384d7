#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/CharacterLexeme.h"
#include "Shared/Portable/Vantreel/Data/Lexer.h"
#include "Shared/Portable/Vantreel/Time/ReservedWordLexeme.h"
#include "Shared/Portable/Vantreel/Time/TimeNumeralLexeme.h"

// The symbols of the date-time grammar: terminals (0-11) that the lexer delivers, nonterminals
// (12-16) and the start symbol (18).
enum class TimeSymbol : std::uint8_t {
  kWeekday = 0,
  kMonth = 1,
  kNumeral1 = 2,  // a numeral of one digit; kNumeral1 + n - 1 has n digits, up to four
  kNumeral2 = 3,
  kNumeral3 = 4,
  kNumeral4 = 5,
  kZoneName = 6,
  kMilitaryZone = 7,
  kComma = 8,
  kColon = 9,
  kPlus = 10,
  kMinus = 11,
  kHourMinute = 12,
  kTime = 13,
  kYear = 14,
  kDate = 15,
  kDated = 16,
  kAccept = 18,
};
inline constexpr std::size_t kTimeSymbolCount = 19;

// What a reserved word of a date stands for: its symbol and its value (a weekday 0-6 from Sunday, a
// month 1-12, a zone offset in seconds).
struct TimeParsingAction {
  TimeSymbol symbol;
  std::int32_t value;
};

// Everything the time lexer delivers: reserved words, numerals, punctuation, and the ends of the
// input. The parser implements it.
class TimeLexemeAcceptor : public ReservedWordAcceptor<TimeParsingAction>,
                           public TimeNumeralLexemeAcceptor,
                           public CharacterLexemeAcceptor,
                           public EndLexemeAcceptor {};
