/*
 * Does time-of-day arithmetic by turning the fields into seconds since midnight and back.
 */
#include "Shared/Portable/Vantreel/Time/TimeOfDay.h"

#include "Shared/Portable/Vantreel/Text/Units.h"

std::uint32_t TimeOfDay::SecondsOfDay() const noexcept {
  return hour * 3600u + minute * 60u + second;
}

void TimeOfDay::AddSeconds(std::uint32_t seconds) noexcept {
  // 23:59:30 plus 45 is 86370 + 45 = 86415, which wraps to 15, or 00:00:15. Reducing seconds first
  // keeps the sum from overflowing.
  const std::uint32_t t = (SecondsOfDay() + seconds % kSecondsPerDay) % kSecondsPerDay;
  hour = static_cast<std::uint8_t>(t / 3600);
  minute = static_cast<std::uint8_t>(t / 60 % 60);
  second = static_cast<std::uint8_t>(t % 60);
}

void TimeOfDay::SubtractSeconds(std::uint32_t seconds) noexcept {
  AddSeconds(kSecondsPerDay - seconds % kSecondsPerDay);
}

std::int32_t TimeOfDay::SecondsSince(const TimeOfDay& other) const noexcept {
  // Signed before subtracting, since an unsigned difference would wrap when the other is later.
  return static_cast<std::int32_t>(SecondsOfDay()) -
         static_cast<std::int32_t>(other.SecondsOfDay());
}

bool TimeOfDay::IsValid() const noexcept { return hour < 24 && minute < 60 && second < 60; }

bool operator<(const TimeOfDay& a, const TimeOfDay& b) noexcept {
  return a.SecondsOfDay() < b.SecondsOfDay();
}
