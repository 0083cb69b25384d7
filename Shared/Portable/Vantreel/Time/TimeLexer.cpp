/*
 * Splits a date text into tokens by the first byte of each. LexemeFor picks one of four member
 * lexemes; three of them report to the acceptor given to the constructor, while the one for blanks
 * has none. The word table is built on the first call of ReservedWords and pairs each word with
 * the grammar symbol and value that the parser works with.
 */
#include "Shared/Portable/Vantreel/Time/TimeLexer.h"

#include <algorithm>
#include <vector>

#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "Shared/Portable/Vantreel/Text/Units.h"

namespace {

std::vector<ReservedWord<TimeParsingAction>> MakeReservedWords() {
  std::vector<ReservedWord<TimeParsingAction>> words;
  const auto add = [&words](std::string_view word, TimeSymbol symbol, std::int32_t value) {
    words.push_back({word, {symbol, value}});
  };
  const std::string_view weekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  for (std::int32_t i = 0; i < 7; ++i) {
    add(weekdays[i], TimeSymbol::kWeekday, i);
  }
  const std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::int32_t i = 0; i < 12; ++i) {
    add(months[i], TimeSymbol::kMonth, i + 1);
  }
  add("ut", TimeSymbol::kZoneName, 0);
  add("gmt", TimeSymbol::kZoneName, 0);
  add("est", TimeSymbol::kZoneName, -5 * kSecondsPerHour);
  add("edt", TimeSymbol::kZoneName, -4 * kSecondsPerHour);
  add("cst", TimeSymbol::kZoneName, -6 * kSecondsPerHour);
  add("cdt", TimeSymbol::kZoneName, -5 * kSecondsPerHour);
  add("mst", TimeSymbol::kZoneName, -7 * kSecondsPerHour);
  add("mdt", TimeSymbol::kZoneName, -6 * kSecondsPerHour);
  add("pst", TimeSymbol::kZoneName, -8 * kSecondsPerHour);
  add("pdt", TimeSymbol::kZoneName, -7 * kSecondsPerHour);
  // Military zones: "a"-"i" and "k"-"m" are one to twelve hours east, "n"-"y" one to twelve west,
  // "z" is UTC ("j" is not a zone).
  static const char kLetters[] = "abcdefghiklmnopqrstuvwxyz";
  // The index gives the offset: 0 ("a") is +1 hour, 9 ("k") is +10, 12 ("n") is -1 and 23 ("y") is
  // -12. The words are views into kLetters, which is static because the table outlives this call.
  for (std::int32_t i = 0; i < 24; ++i) {
    add(std::string_view(kLetters + i, 1), TimeSymbol::kMilitaryZone,
        i < 12 ? (i + 1) * kSecondsPerHour : -(i - 11) * kSecondsPerHour);
  }
  add("z", TimeSymbol::kMilitaryZone, 0);
  // ReservedWords promises this order. No word occurs twice, so the unstable sort has only one
  // possible result.
  std::sort(words.begin(), words.end(),
            [](const auto& a, const auto& b) { return a.word < b.word; });
  return words;
}

}  // namespace

std::span<const ReservedWord<TimeParsingAction>> TimeLexer::ReservedWords() {
  // Lives until the program ends, so the returned span stays valid.
  static const std::vector<ReservedWord<TimeParsingAction>> words = MakeReservedWords();
  return words;
}

TimeLexer::TimeLexer(TimeLexemeAcceptor& acceptor)
    : Lexer(acceptor),
      blanks_(WhitespaceCharacters()),
      words_(ReservedWords(), acceptor),
      numerals_(acceptor),
      characters_(acceptor) {}

Lexeme& TimeLexer::LexemeFor(char firstByte) {
  if (WhitespaceCharacters().Contains(firstByte)) {
    return blanks_;
  }
  if (ReservedWordLexeme<TimeParsingAction>::IsLetter(firstByte)) {
    return words_;
  }
  if (firstByte >= '0' && firstByte <= '9') {
    return numerals_;
  }
  return characters_;
}
