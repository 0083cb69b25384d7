#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// Turns a masthead's update frequency, a period name ("day", "two weeks", letter case ignored),
// into microseconds in a bound output: "day", "eight hours", "fifteen minutes", "half day",
// "half hour", "hour", "month" (30 days), "two days", "two months", "two weeks", "week". Any other
// text, also one with blanks around it, gives one day. Only the first 16 bytes count.
// Never raises. Ownership: the output is borrowed. Threads: the reader's.
class MastheadPeriodMaker : public DataReceiver {
 public:
  void SetOutput(std::int64_t* output) noexcept { output_ = output; }

  void Begin() override { length_ = 0; }
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  static constexpr std::size_t kBufferBytes = 16;
  std::int64_t* output_ = nullptr;
  char buffer_[kBufferBytes] = {};
  std::size_t length_ = 0;
};
