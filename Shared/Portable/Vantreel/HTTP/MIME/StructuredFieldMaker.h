#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldReceiver.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

// Cuts a structured header value (RFC 822 and MIME: tokens, quoted strings, comments, domain
// literals, delimiters) into the calls of a StructuredFieldReceiver. Between pieces, blanks (space,
// TAB) are skipped and each fixed delimiter or byte the receiver claims is one Delimiter call; a
// token is a run of bytes 0x21-0xFF that are neither delimiters nor the openers '"', '(' and '[';
// a backslash inside quotes, brackets or a comment takes the next byte literally; comments nest.
// Any other byte where a piece would begin (a control byte) raises InvalidMIMEData. Every piece
// and escape may be cut anywhere between writes. End ends an unterminated piece without error,
// then the receiver. May be begun again after End or after a failure.
// Ownership: the target is borrowed and set before Begin. Threads: one at a time.
class StructuredFieldMaker : public DataReceiver {
 public:
  StructuredFieldMaker() noexcept = default;
  explicit StructuredFieldMaker(StructuredFieldReceiver& target) noexcept : target_(&target) {}
  void SetTarget(StructuredFieldReceiver& target) noexcept { target_ = &target; }

  // Reads the target's Delimiters(), then its Start().
  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  enum class State : std::uint8_t {
    kBetweenPieces,
    kInToken,
    kInQuotedString,
    kInComment,
    kInDomainLiteral
  };

  // Begins the piece's receiver and enters its state.
  void OpenPiece(DataReceiver& piece, State state);
  void EndPiece();
  // Consumes the bytes of a quoted string, domain literal or comment, up to and including its
  // closing byte.
  const char* ReadEnclosed(const char* p, const char* end);

  StructuredFieldReceiver* target_ = nullptr;
  DataReceiver* piece_ = nullptr;
  CharacterClass delimiters_;  // the fixed ones and the target's
  CharacterClass tokenBytes_;  // token bytes the target does not claim
  State state_ = State::kBetweenPieces;
  bool escape_ = false;
  std::uint32_t depth_ = 0;
};
