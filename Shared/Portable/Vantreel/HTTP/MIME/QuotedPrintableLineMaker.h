#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/HexEscape.h"

// Decodes quoted-printable lines (a MIME part's body) into lines of bytes. "=" and two hexadecimal
// digits (either case) become that byte, even when the escape is cut between pieces; any other "="
// stays as written, so an "=" ending a line (a soft line break) passes on with the break. Blanks
// (space, TAB) at the end of a line are dropped; they are held (up to 80, beyond which the held
// ones are written) until more text of the line shows they are not trailing. Line breaks and
// offsets pass unchanged. A decoded piece may hold any byte, CR and LF included, so the target
// must take the pieces as bytes (a LineFlattener). May be begun again after End.
// Ownership: the target is borrowed and set before Begin. Threads: one at a time.
class QuotedPrintableLineMaker : public LineReceiver {
 public:
  static constexpr std::size_t kHeldBlanks = 80;

  QuotedPrintableLineMaker() noexcept = default;
  explicit QuotedPrintableLineMaker(LineReceiver& target) noexcept : target_(&target) {}
  void SetTarget(LineReceiver& target) noexcept { target_ = &target; }

  void Begin(std::uint64_t startOffset) override;
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t totalLength) override;

 private:
  // A decoded byte into the output buffer, handed on when full.
  void Put(char byte);
  void PutHeldBlanks();
  void Flush();
  // The end of a line: a pending escape stays as written, held blanks are dropped.
  void EndLine();

  LineReceiver* target_ = nullptr;
  char blanks_[kHeldBlanks];
  std::size_t blankCount_ = 0;
  HexEscape escape_;
  char output_[256];
  std::size_t outputLength_ = 0;
};
