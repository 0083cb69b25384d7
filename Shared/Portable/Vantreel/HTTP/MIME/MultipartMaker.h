#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartBoundaryMaker.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartBoundaryReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartReceiver.h"

// Cuts the lines of a multipart body into the parts of a MultipartReceiver. The preamble before the
// first delimiter line and the epilogue after the close delimiter go nowhere; a body without a
// delimiter line gives no part; a missing close delimiter ends the last part at the end of the
// body. Ownership: the target is borrowed and set up before the body's Begin. May be begun again.
// Threads: one at a time.
class MultipartMaker : public MultipartBoundaryReceiver {
 public:
  MultipartMaker() noexcept = default;
  MultipartMaker(const MultipartMaker&) = delete;
  MultipartMaker& operator=(const MultipartMaker&) = delete;

  // Returns the receiver of the body's lines (the inner boundary maker).
  LineReceiver& SetUp(UText<UTF8> boundary, MultipartReceiver& target) noexcept;

  void Begin(std::uint64_t offset) override;
  void Text(UText<UTF8> piece) override { current_->Text(piece); }
  void LineBreak(std::uint64_t start, std::uint64_t end) override {
    current_->LineBreak(start, end);
  }
  void PartBoundary(std::uint64_t start, std::uint64_t end) override;
  void CloseBoundary(std::uint64_t start, std::uint64_t end) override;
  void End(std::uint64_t total) override;

 private:
  // Ends the current part (or the preamble) at "offset".
  void EndCurrent(std::uint64_t offset);

  MultipartReceiver* target_ = nullptr;
  MultipartBoundaryMaker boundaries_;
  LineReceiver* current_ = nullptr;
  bool partOpen_ = false;
};
