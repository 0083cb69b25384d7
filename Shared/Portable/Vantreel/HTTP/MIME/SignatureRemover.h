#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"

// Behind a MultipartSplitter over a multipart/signed body: passes only the first part (the signed
// content), from its Begin to its End, to the entity's receiver (usually a MessageMaker) and
// ignores every later part (the signature). Use one remover per body.
// Ownership: the receiver is borrowed and must outlive the remover. Threads: one at a time.
class SignatureRemover : public LineReceiver {
 public:
  explicit SignatureRemover(LineReceiver& content) noexcept : content_(&content) {}

  void Begin(std::uint64_t startOffset) override;
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t totalLength) override;

  // The first part's offsets in the body's stream, once it has ended.
  std::uint64_t ContentBegin() const noexcept { return begin_; }
  std::uint64_t ContentEnd() const noexcept { return end_; }

 private:
  LineReceiver* content_;
  bool ended_ = false;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
};
