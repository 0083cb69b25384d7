#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartBoundaryReceiver.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Finds the delimiter lines of a multipart body in its lines. The delimiter text is "--", the
// boundary and "--" in an 80-byte buffer (a boundary over 76 bytes is cut). A line that begins with
// "--" and the boundary is a delimiter line, a close delimiter line when the final "--" follows;
// whatever follows on the line is ignored (transport padding). Matching is byte for byte. A line
// break is held back until the next line is known to be ordinary, because the break before a
// delimiter belongs to the delimiter; so is the start of a line that may still be a delimiter.
// After the close delimiter every line passes as ordinary. End judges the last line like a break.
// The calls and offsets do not depend on how lines are cut into pieces. May be begun again.
// Ownership: the target is borrowed and set up before Begin. Threads: one at a time.
class MultipartBoundaryMaker : public LineReceiver {
 public:
  static constexpr std::size_t kDelimiterBytes = 80;

  MultipartBoundaryMaker() noexcept = default;
  MultipartBoundaryMaker(MultipartBoundaryReceiver& target, UText<UTF8> boundary) noexcept {
    SetUp(target, boundary);
  }
  MultipartBoundaryMaker(const MultipartBoundaryMaker&) = delete;
  MultipartBoundaryMaker& operator=(const MultipartBoundaryMaker&) = delete;

  void SetUp(MultipartBoundaryReceiver& target, UText<UTF8> boundary) noexcept;

  void Begin(std::uint64_t startOffset) override;
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t totalLength) override;

 private:
  enum class Line : std::uint8_t { kMatching, kOrdinary, kDelimiter };

  // The held break and the bytes matched so far go on as an ordinary line's start.
  void ReleaseHeld();
  // The current line ended at "end" (after its break, if any); "lineBreak" tells whether a break
  // ended it, which is then held. Reports a delimiter line.
  void JudgeLine(std::uint64_t breakStart, std::uint64_t end, bool lineBreak);

  MultipartBoundaryReceiver* target_ = nullptr;
  char delimiter_[kDelimiterBytes];
  std::size_t partLength_ = 0;   // "--" and the boundary
  std::size_t closeLength_ = 0;  // and the final "--"
  std::size_t matched_ = 0;
  Line line_ = Line::kMatching;
  bool breakHeld_ = false;
  std::uint64_t heldStart_ = 0;  // where the held break starts, or where the line starts
  std::uint64_t heldEnd_ = 0;
  bool closed_ = false;
};
