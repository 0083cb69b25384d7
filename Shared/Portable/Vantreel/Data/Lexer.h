#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/Lexeme.h"

// Told where an input starts and ends, so that a parser can reset itself and check that what it
// read is complete.
class EndLexemeAcceptor {
 public:
  virtual ~EndLexemeAcceptor() = default;
  // A new input starts.
  virtual void BeginInput() = 0;
  // The input ended at stream offset "offset", after its last token was delivered.
  virtual void EndInput(std::uint64_t offset) = 0;
};

// A DataReceiver that cuts the bytes written to it into tokens for a parser: whenever no lexeme is
// open, the subclass chooses one by the next byte (LexemeFor), and the lexeme consumes bytes until
// its token is complete. Tokens may span writes, so text can be pushed in pieces of any size. Begin
// tells the end acceptor that an input starts; End closes the open token and then tells the end
// acceptor that the input ended. A failure raised by a lexeme or its acceptor passes through
// Write or End; the lexer is then begun again before further use.
// Ownership: borrows the end acceptor, which must outlive the lexer. Threads: one at a time.
class Lexer : public DataReceiver {
 public:
  explicit Lexer(EndLexemeAcceptor& acceptor) noexcept : acceptor_(&acceptor) {}
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

  // Bytes consumed since Begin.
  std::uint64_t Offset() const noexcept { return offset_; }

 protected:
  // The lexeme for a token whose first byte is "firstByte"; the lexer begins it at once.
  virtual Lexeme& LexemeFor(char firstByte) = 0;

 private:
  EndLexemeAcceptor* acceptor_;
  Lexeme* current_ = nullptr;
  std::uint64_t start_ = 0;
  std::uint64_t offset_ = 0;
};
