#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// A DataReceiver that counts the bytes written to it and discards them. A count that would pass
// 2^64 - 1 sticks at 0xFFFFFFFFFFFFFFFF with the overflow flag set. May be begun again.
class DataCounter : public DataReceiver {
 public:
  // Zeroes the count and the flag.
  void Begin() override {
    count_ = 0;
    overflowed_ = false;
  }
  void Write(const char* begin, const char* end) override {
    if (!(end > begin)) {
      return;
    }
    if (__builtin_add_overflow(count_, static_cast<std::uint64_t>(end - begin), &count_)) {
      count_ = ~std::uint64_t(0);
      overflowed_ = true;
    }
  }
  void End() override {}

  std::uint64_t Count() const noexcept { return count_; }
  bool HasOverflowed() const noexcept { return overflowed_; }

 private:
  std::uint64_t count_ = 0;
  bool overflowed_ = false;
};
