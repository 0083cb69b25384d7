/*
 * Sends the first part to two receivers at once and later parts to a third. inFirstPart_ picks the
 * route: the first End turns it off, and only SetUp turns it on again. Within the first part the
 * content's receiver gets each call before the byte receiver.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/SignatureSplitter.h"

void SignatureSplitter::SetUp(LineReceiver& content, DataReceiver& signedBytes,
                              LineReceiver& signature) noexcept {
  content_ = &content;
  signedBytes_ = &signedBytes;
  signature_ = &signature;
  inFirstPart_ = true;
  begin_ = end_ = 0;
}

void SignatureSplitter::Begin(std::uint64_t startOffset) {
  if (!inFirstPart_) {
    signature_->Begin(startOffset);
    return;
  }
  begin_ = startOffset;
  content_->Begin(startOffset);
  signedBytes_->Begin();
}

void SignatureSplitter::Text(UText<UTF8> piece) {
  if (!inFirstPart_) {
    signature_->Text(piece);
    return;
  }
  content_->Text(piece);
  signedBytes_->Write(piece.begin(), piece.end());
}

void SignatureSplitter::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  if (!inFirstPart_) {
    signature_->LineBreak(breakStart, breakEnd);
    return;
  }
  content_->LineBreak(breakStart, breakEnd);
  static constexpr char kCRLF[] = "\r\n";
  // The offsets play no part here: the lines "a" and "b" give the 4 bytes a, CR, LF, b.
  signedBytes_->Write(kCRLF, kCRLF + 2);
}

void SignatureSplitter::End(std::uint64_t totalLength) {
  if (!inFirstPart_) {
    signature_->End(totalLength);
    return;
  }
  inFirstPart_ = false;
  end_ = totalLength;
  content_->End(totalLength);
  signedBytes_->End();
}
