#pragma once
#include <atomic>
#include <cstdint>

#include "Shared/Portable/Vantreel/Platform/RetrySchedule.h"

// Random bits a test chooses, so that both ends of a random range are exact: all zero unless Set
// says otherwise, or a failing source (Fail) that sends RandomPortion to its fallback generator.
// Threads: set by the test while the thread that reads it runs.
class FixedRandomBits : public RandomBitsSource {
 public:
  static constexpr std::uint32_t kLowest = 0;
  static constexpr std::uint32_t kHighest = 0xFFFFFFFF;

  void Set(std::uint32_t bits) noexcept {
    bits_ = bits;
    fails_ = false;
  }
  void Fail() noexcept { fails_ = true; }

  bool Read(std::uint32_t& bits) noexcept override {
    bits = bits_;
    return !fails_;
  }

 private:
  std::atomic<std::uint32_t> bits_{kLowest};
  std::atomic<bool> fails_{false};
};
