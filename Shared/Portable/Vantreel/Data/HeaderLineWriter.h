#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"

// The lines of one header value, folded for a message head: each piece goes to the output as it
// is, each line break becomes a break followed by a TAB, so that the next line continues the value
// ("a\r\nb" becomes "a", break, "\tb"). The value's own Begin and End go nowhere: the writer of the
// head decides where a field starts and ends. Put a LineMaker in front to fold a byte stream.
// Ownership: the output is borrowed and set before the first piece. Threads: one at a time.
class HeaderLineWriter : public LineReceiver {
 public:
  HeaderLineWriter() noexcept = default;
  explicit HeaderLineWriter(LineReceiver& output) noexcept : output_(&output) {}
  void SetOutput(LineReceiver& output) noexcept { output_ = &output; }

  void Begin(std::uint64_t) override {}
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t) override {}

 private:
  LineReceiver* output_ = nullptr;
};
