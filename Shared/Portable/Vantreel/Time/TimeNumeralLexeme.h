#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/Lexeme.h"

// Takes the numerals of a TimeNumeralLexeme. Each operation may raise to refuse the numeral.
class TimeNumeralLexemeAcceptor {
 public:
  virtual ~TimeNumeralLexemeAcceptor() = default;
  // A numeral of 1 to 4 digits (leading zeros count) and its value.
  virtual void AcceptNumeral(std::uint32_t digits, std::int32_t value) = 0;
  // A numeral of five digits or more.
  virtual void AcceptOverlongNumeral() = 0;
};

// The lexeme of a run of the digits '0'-'9' in a date: its digit count and its value.
// Ownership: borrows the acceptor.
class TimeNumeralLexeme : public Lexeme {
 public:
  static constexpr std::uint32_t kMaximumDigits = 4;

  explicit TimeNumeralLexeme(TimeNumeralLexemeAcceptor& acceptor) noexcept : acceptor_(&acceptor) {}

  void Begin(std::uint64_t) override;
  bool Consume(std::uint64_t start, std::uint64_t offset, ConstByteRange& input) override;
  void End(std::uint64_t start, std::uint64_t offset) override;

 private:
  TimeNumeralLexemeAcceptor* acceptor_;
  std::uint32_t digits_ = 0;
  std::int32_t value_ = 0;
};
