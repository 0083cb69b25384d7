#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartMaker.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartReceiver.h"

// Cuts the lines of a multipart body at its delimiter lines (MultipartMaker's rules) and feeds
// every part, one after the other, into one line receiver, each part framed by that receiver's
// Begin and End: behind it a MessageMaker reads each part as one entity. Preamble and epilogue go
// nowhere. Ownership: the receiver is borrowed and must outlive the splitter. May be begun again.
// Threads: one at a time.
class MultipartSplitter : public LineReceiver {
 public:
  MultipartSplitter() noexcept = default;
  MultipartSplitter(LineReceiver& receiver, UText<UTF8> boundary) noexcept {
    SetBoundary(receiver, boundary);
  }
  MultipartSplitter(const MultipartSplitter&) = delete;
  MultipartSplitter& operator=(const MultipartSplitter&) = delete;

  void SetBoundary(LineReceiver& receiver, UText<UTF8> boundary) noexcept;

  void Begin(std::uint64_t startOffset) override { body_->Begin(startOffset); }
  void Text(UText<UTF8> piece) override { body_->Text(piece); }
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override {
    body_->LineBreak(breakStart, breakEnd);
  }
  void End(std::uint64_t totalLength) override { body_->End(totalLength); }

 private:
  // Every part goes to the one receiver.
  class EachPart : public MultipartReceiver {
   public:
    void Begin(std::uint64_t) override {}
    LineReceiver& Part(std::uint64_t) override { return *receiver_; }
    void EndPart(std::uint64_t) override {}
    void End(std::uint64_t) override {}

    LineReceiver* receiver_ = nullptr;
  };

  EachPart parts_;
  MultipartMaker maker_;
  LineReceiver* body_ = nullptr;
};
