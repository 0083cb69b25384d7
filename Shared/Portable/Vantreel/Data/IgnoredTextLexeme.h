#pragma once
#include "Shared/Portable/Vantreel/Data/Lexeme.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

// The lexeme of a run of bytes of one class (blanks and line ends) that the parser never sees.
// Ownership: borrows the class; the shared classes of CharacterClass.h live for the process.
class IgnoredTextLexeme : public Lexeme {
 public:
  explicit IgnoredTextLexeme(const CharacterClass& ignored) noexcept : ignored_(&ignored) {}

  void Begin(std::uint64_t) override {}
  bool Consume(std::uint64_t, std::uint64_t, ConstByteRange& input) override {
    while (!input.IsEmpty() && ignored_->Contains(*input.begin)) {
      ++input.begin;
    }
    return !input.IsEmpty();
  }
  void End(std::uint64_t, std::uint64_t) override {}

 private:
  const CharacterClass* ignored_;
};
