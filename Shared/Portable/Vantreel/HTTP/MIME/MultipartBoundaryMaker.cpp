/*
 * Compares the start of each line with the delimiter text as pieces arrive, and passes lines on or
 * reports them as boundaries. Text advances the match, and JudgeLine decides at the line's end.
 * Until a line is known to be ordinary, the break before it and its matched bytes are held; after
 * the close delimiter, calls go straight through.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartBoundaryMaker.h"

#include <algorithm>
#include <cstring>

void MultipartBoundaryMaker::SetUp(MultipartBoundaryReceiver& target,
                                   UText<UTF8> boundary) noexcept {
  target_ = &target;
  const std::size_t length = std::min(boundary.Length(), kDelimiterBytes - 4);
  std::memcpy(delimiter_, "--", 2);
  if (length != 0) {
    std::memcpy(delimiter_ + 2, boundary.begin(), length);
  }
  std::memcpy(delimiter_ + 2 + length, "--", 2);
  // For the boundary "abc" the buffer holds "--abc--", with lengths 5 and 7.
  partLength_ = 2 + length;
  closeLength_ = partLength_ + 2;
}

void MultipartBoundaryMaker::Begin(std::uint64_t startOffset) {
  matched_ = 0;
  line_ = Line::kMatching;
  breakHeld_ = false;
  // The first line has no break before it, so a delimiter there starts at the body's own start.
  heldStart_ = heldEnd_ = startOffset;
  closed_ = false;
  target_->Begin(startOffset);
}

void MultipartBoundaryMaker::ReleaseHeld() {
  if (breakHeld_) {
    breakHeld_ = false;
    target_->LineBreak(heldStart_, heldEnd_);
  }
  if (matched_ != 0) {
    const std::size_t matched = matched_;
    matched_ = 0;
    // The matched bytes equal the delimiter's start, so they are sent from there; the pieces they
    // came in need not be kept.
    target_->Text(UText<UTF8>(delimiter_, delimiter_ + matched));
  }
}

void MultipartBoundaryMaker::Text(UText<UTF8> piece) {
  if (closed_ || line_ == Line::kOrdinary) {
    target_->Text(piece);
    return;
  }
  if (line_ == Line::kDelimiter) {
    return;
  }
  const char* p = piece.begin();
  const char* const end = piece.end();
  while (p < end && matched_ < closeLength_ && *p == delimiter_[matched_]) {
    ++p;
    ++matched_;
  }
  // The piece ended while still matching; the next piece or the line's end decides.
  if (!(p < end)) {
    return;
  }
  // "--abc-x" stops at 6 matched bytes, enough for a part delimiter but not for the close at 7.
  if (matched_ >= partLength_) {
    line_ = Line::kDelimiter;  // the rest of the line is padding
    return;
  }
  line_ = Line::kOrdinary;
  ReleaseHeld();
  target_->Text(UText<UTF8>(p, end));
}

void MultipartBoundaryMaker::JudgeLine(std::uint64_t breakStart, std::uint64_t end,
                                       bool lineBreak) {
  const bool delimiter =
      line_ == Line::kDelimiter || (line_ == Line::kMatching && matched_ >= partLength_);
  if (delimiter) {
    // The start and the kind are read before the reset, which precedes the target's call. In
    // "--abc", CR LF, "hi", CR LF, "--abc--" from offset 0, the calls are PartBoundary(0, 7) and
    // CloseBoundary(9, 18).
    const std::uint64_t start = heldStart_;
    const bool close = matched_ == closeLength_;
    breakHeld_ = false;
    heldStart_ = heldEnd_ = end;
    matched_ = 0;
    line_ = Line::kMatching;
    if (close) {
      closed_ = true;
      target_->CloseBoundary(start, end);
    } else {
      target_->PartBoundary(start, end);
    }
    return;
  }
  // Needed for lines that ended while matching, such as an empty line or "--"; for a line already
  // found ordinary nothing is held.
  ReleaseHeld();
  line_ = Line::kMatching;
  if (lineBreak) {
    breakHeld_ = true;
    heldStart_ = breakStart;
    heldEnd_ = end;
  }
}

void MultipartBoundaryMaker::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  if (closed_) {
    target_->LineBreak(breakStart, breakEnd);
    return;
  }
  JudgeLine(breakStart, breakEnd, true);
}

void MultipartBoundaryMaker::End(std::uint64_t totalLength) {
  if (!closed_) {
    JudgeLine(totalLength, totalLength, false);
  }
  target_->End(totalLength);
}
