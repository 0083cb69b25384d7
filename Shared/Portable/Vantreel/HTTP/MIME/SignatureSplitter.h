#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"

// Behind a MultipartSplitter over a multipart/signed body: the first part goes to the content's
// line receiver and, as the bytes its signature covers, to a data receiver: the part's lines joined
// by CR LF whatever breaks they arrived with, without a final CR LF (the break before the next
// delimiter is not part of the content). Every later part goes to the signature's line receiver.
// Ownership: the three receivers are borrowed and must outlive the splitter. Set up again for
// each body. Threads: one at a time.
class SignatureSplitter : public LineReceiver {
 public:
  SignatureSplitter() noexcept = default;
  SignatureSplitter(LineReceiver& content, DataReceiver& signedBytes,
                    LineReceiver& signature) noexcept {
    SetUp(content, signedBytes, signature);
  }

  void SetUp(LineReceiver& content, DataReceiver& signedBytes, LineReceiver& signature) noexcept;

  void Begin(std::uint64_t startOffset) override;
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t totalLength) override;

  // The first part's offsets in the body's stream, once it has ended.
  std::uint64_t ContentBegin() const noexcept { return begin_; }
  std::uint64_t ContentEnd() const noexcept { return end_; }

 private:
  LineReceiver* content_ = nullptr;
  DataReceiver* signedBytes_ = nullptr;
  LineReceiver* signature_ = nullptr;
  bool inFirstPart_ = true;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
};
