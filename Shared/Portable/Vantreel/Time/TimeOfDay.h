#pragma once
#include <cstdint>

// A time of day to the second, without leap seconds. Arithmetic wraps modulo one day. Not checked
// when made; IsValid tells. Threads: a plain value.
struct TimeOfDay {
  std::uint8_t hour = 0;    // 0-23
  std::uint8_t minute = 0;  // 0-59
  std::uint8_t second = 0;  // 0-59

  constexpr TimeOfDay() noexcept = default;
  constexpr TimeOfDay(std::uint8_t h, std::uint8_t m, std::uint8_t s) noexcept
      : hour(h), minute(m), second(s) {}

  // Seconds since midnight.
  std::uint32_t SecondsOfDay() const noexcept;
  // Forward or back by the seconds, modulo one day.
  void AddSeconds(std::uint32_t seconds) noexcept;
  void SubtractSeconds(std::uint32_t seconds) noexcept;
  // This time of day minus the other, in seconds (negative when the other is later).
  std::int32_t SecondsSince(const TimeOfDay& other) const noexcept;
  bool IsValid() const noexcept;

  friend bool operator<(const TimeOfDay& a, const TimeOfDay& b) noexcept;
  friend bool operator==(const TimeOfDay& a, const TimeOfDay& b) noexcept = default;
};
