#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/ByteRange.h"

// One kind of token of a Lexer (a run of digits, a word, one punctuation byte, ignored blanks). The
// lexer begins a lexeme at the byte that chose it and hands it input until the lexeme says it is
// complete; a lexeme delivers its token to the acceptor it is bound to. A lexeme may span any
// number of writes, so it keeps its partial token between Consume calls. Offsets count bytes from
// the start of the stream. Ownership: lexemes are members of their lexer and borrow their acceptor.
// Threads: one at a time.
class Lexeme {
 public:
  virtual ~Lexeme() = default;

  // A token starts at "offset"; clears what the previous token left.
  virtual void Begin(std::uint64_t offset) = 0;
  // Consumes bytes from the front of "input" (the token began at "startOffset"; the first byte of
  // "input" is at "offset"). Returns true when the token is complete and delivered: "input" then
  // starts at the first byte that does not belong to it. Returns false, having consumed all of
  // "input", when the token may continue in the next write. A lexeme consumes at least the byte it
  // was chosen for.
  virtual bool Consume(std::uint64_t startOffset, std::uint64_t offset, ConstByteRange& input) = 0;
  // The input ended with the token still open at "offset": delivers what it holds.
  virtual void End(std::uint64_t startOffset, std::uint64_t offset) = 0;
};
