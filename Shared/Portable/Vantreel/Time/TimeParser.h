#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Time/TimeLexemeAcceptor.h"
#include "Shared/Portable/Vantreel/Time/TimeRPNSemantics.h"

// The parser of internet dates, driven by a TimeLexer, with its actions on a TimeRPNSemantics.
// Accepted: an optional weekday name and ","; a day of one or two digits; a month name; a year of
// two (1900 plus the value), three or four digits; hours ":" minutes of two digits each, optionally
// ":" seconds; an optional zone as "+" or "-" and four digits (hhmm), a zone name (GMT, EST, ...)
// or a military letter (accepted, but no zone). Names ignore case; blanks are optional.
//
// A deterministic left-corner parser over the productions of the grammar: each production is stored
// under its first symbol (productions sharing leading symbols share their path), items in progress
// stand on a stack, a symbol either continues the top item or starts the productions stored under
// it, and completed items are reduced, running their action. Anything outside the grammar, a
// symbol after a complete date included, raises ParsingFailure; so do unknown and overlong words
// and numerals of five digits or more. The grammar tables are built on first use and only read
// after. Ownership: borrows the semantics. Threads: one parse at a time; parsers share only the
// tables.
class TimeParser : public TimeLexemeAcceptor {
 public:
  explicit TimeParser(TimeRPNSemantics& semantics) noexcept : semantics_(&semantics) {}

  // Clears the items and resets the semantics.
  void BeginInput() override;
  // Completes the items that can end here; ParsingFailure unless that accepts the text.
  void EndInput(std::uint64_t offset) override;
  void AcceptReservedWord(const TimeParsingAction& action) override;
  void AcceptUnknownWord(UText<UTF8> word) override;
  void AcceptOverlongWord() override;
  void AcceptNumeral(std::uint32_t digits, std::int32_t value) override;
  void AcceptOverlongNumeral() override;
  // ',' ':' '+' '-'; any other byte raises ParsingFailure.
  void AcceptCharacter(std::uint64_t offset, char byte) override;

  // True once the text was accepted.
  bool IsAccepted() const noexcept { return accepted_; }

 private:
  void Deliver(TimeSymbol symbol, const std::int32_t* value);
  // Advances the top item over the symbol, or starts the productions stored under it.
  void Shift(TimeSymbol symbol);
  // Completes the production that the top item ends with.
  void Reduce(std::uint16_t production);

  TimeRPNSemantics* semantics_;
  std::vector<std::uint16_t> items_;  // grammar nodes of the productions in progress
  bool accepted_ = false;
};
