/*
 * Forwards calls until the first End, after which ended_ silences the object for good, since no
 * method resets it.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/SignatureRemover.h"

void SignatureRemover::Begin(std::uint64_t startOffset) {
  if (!ended_) {
    begin_ = startOffset;
    content_->Begin(startOffset);
  }
}

void SignatureRemover::Text(UText<UTF8> piece) {
  if (!ended_) {
    content_->Text(piece);
  }
}

void SignatureRemover::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  if (!ended_) {
    content_->LineBreak(breakStart, breakEnd);
  }
}

void SignatureRemover::End(std::uint64_t totalLength) {
  if (!ended_) {
    // Set before the content's End, so later parts stay ignored even if that call throws.
    ended_ = true;
    end_ = totalLength;
    content_->End(totalLength);
  }
}
