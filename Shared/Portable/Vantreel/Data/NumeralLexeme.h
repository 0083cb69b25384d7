#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/Lexeme.h"

// Takes the numerals of a NumeralLexeme. Offsets count bytes from the start of the stream; "end" is
// the offset after the last digit. Each operation may raise to refuse the numeral.
class NumeralLexemeAcceptor {
 public:
  virtual ~NumeralLexemeAcceptor() = default;
  // A numeral whose value fits 64 bits (leading zeros allowed).
  virtual void AcceptNumeral(std::uint64_t start, std::uint64_t end, std::uint64_t value) = 0;
  // A numeral above 18446744073709551615; all its digits were consumed.
  virtual void AcceptOversizedNumeral(std::uint64_t start, std::uint64_t end) = 0;
};

// The lexeme of a run of the digits '0'-'9', read into an unsigned 64-bit value. The first byte
// that is not a digit ends it and is left for the next lexeme; the end of the input ends it too.
// Ownership: borrows the acceptor, which must outlive the lexeme.
class NumeralLexeme : public Lexeme {
 public:
  explicit NumeralLexeme(NumeralLexemeAcceptor& acceptor) noexcept : acceptor_(&acceptor) {}

  void Begin(std::uint64_t) override;
  bool Consume(std::uint64_t start, std::uint64_t offset, ConstByteRange& input) override;
  void End(std::uint64_t start, std::uint64_t offset) override;

 private:
  NumeralLexemeAcceptor* acceptor_;
  std::uint64_t value_ = 0;
  bool oversized_ = false;
};
