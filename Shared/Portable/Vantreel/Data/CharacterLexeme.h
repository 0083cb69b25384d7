#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/Lexeme.h"

// Takes single punctuation bytes from a CharacterLexeme. It may raise to refuse a byte.
class CharacterLexemeAcceptor {
 public:
  virtual ~CharacterLexemeAcceptor() = default;
  // The byte at stream offset "offset".
  virtual void AcceptCharacter(std::uint64_t offset, char byte) = 0;
};

// The lexeme of exactly one byte, delivered at once.
// Ownership: borrows the acceptor, which must outlive the lexeme.
class CharacterLexeme : public Lexeme {
 public:
  explicit CharacterLexeme(CharacterLexemeAcceptor& acceptor) noexcept : acceptor_(&acceptor) {}

  void Begin(std::uint64_t) override {}
  bool Consume(std::uint64_t, std::uint64_t offset, ConstByteRange& input) override {
    const char byte = *input.begin++;
    acceptor_->AcceptCharacter(offset, byte);
    return true;
  }
  void End(std::uint64_t, std::uint64_t) override {}

 private:
  CharacterLexemeAcceptor* acceptor_;
};
