#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Turns lines back into bytes: Begin and End begin and end the target, Text writes its piece and
// every LineBreak writes the line-end text (CR LF for HTTP and MIME), whatever its offsets.
// Ownership: the target is borrowed and must outlive the flattener; the line end is copied. May be
// begun again after End.
class LineFlattener : public LineReceiver {
 public:
  LineFlattener(DataReceiver& target, UText<UTF8> lineEnd) : target_(&target), lineEnd_(lineEnd) {}
  void SetTarget(DataReceiver& target) noexcept { target_ = &target; }

  void Begin(std::uint64_t) override { target_->Begin(); }
  void Text(UText<UTF8> piece) override { target_->Write(piece.begin(), piece.end()); }
  void LineBreak(std::uint64_t, std::uint64_t) override {
    target_->Write(lineEnd_.begin(), lineEnd_.end());
  }
  void End(std::uint64_t) override { target_->End(); }

 private:
  DataReceiver* target_;
  CopiedUString<UTF8> lineEnd_;
};
