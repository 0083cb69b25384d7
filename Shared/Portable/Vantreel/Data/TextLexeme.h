#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/Lexeme.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Takes the runs of a TextLexeme piece by piece. Each operation may raise to refuse the text.
class TextLexemeAcceptor {
 public:
  virtual ~TextLexemeAcceptor() = default;
  // A piece of the run (never empty) that starts at stream offset "offset"; the pieces of one run
  // follow each other without a gap. The bytes are valid only during the call.
  virtual void AcceptText(std::uint64_t offset, UText<UTF8> piece) = 0;
  // A byte outside the set followed the run at "offset". A run cut off by the end of the input
  // gets no such call: the end of the input tells it.
  virtual void AcceptTextRunEnd(std::uint64_t offset) = 0;
};

// The lexeme of a run of bytes of one class, handed on in the pieces that the writes deliver, so a
// run of any length needs no buffer. The lexer chooses it for a byte of the class; that first byte
// is consumed in any case, so the lexer always advances.
// Ownership: borrows the class and the acceptor, which must outlive the lexeme.
class TextLexeme : public Lexeme {
 public:
  TextLexeme(const CharacterClass& set, TextLexemeAcceptor& acceptor) noexcept
      : set_(&set), acceptor_(&acceptor) {}

  void Begin(std::uint64_t) override {}
  bool Consume(std::uint64_t start, std::uint64_t offset, ConstByteRange& input) override;
  void End(std::uint64_t, std::uint64_t) override {}

 private:
  const CharacterClass* set_;
  TextLexemeAcceptor* acceptor_;
};
