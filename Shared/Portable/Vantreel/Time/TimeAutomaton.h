#pragma once
#include <array>
#include <cstdint>

#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "Shared/Portable/Vantreel/Time/TimeRPNSemantics.h"

// The semantics that assemble a DateTime from a parsed date text: a stack of at most six values
// (a seventh raises StackFull), the date and time being built, and whether the text gave a zone
// and whether its weekday matched. The values are not checked while parsing; CheckResult does that
// afterwards, so a text that follows the grammar but names no real moment fails with InvalidTime.
// Threads: one parse at a time.
class TimeAutomaton : public TimeRPNSemantics {
 public:
  static constexpr std::size_t kMaximumValues = 6;

  void Reset() override;
  void Push(std::int32_t value) override;
  void CenturyYear() override;
  void MakeDate() override;
  void CheckWeekday() override;
  void TimeWithSeconds() override;
  void TimeWithoutSeconds() override;
  void NamedZone() override;
  void PlusOffset() override;
  void MinusOffset() override;
  void MilitaryZone() override;

  // In this order: NoSuchDate for a date the calendar does not have, NoSuchTimeOfDay for an hour
  // above 23 or a minute or second above 59, WrongDayOfWeek for a weekday that is not the date's.
  void CheckResult() const;

  // The wall-clock date and time of the text, with its zone as the offset (0 when none was given).
  const DateTime& Result() const noexcept { return result_; }
  bool IsZoneGiven() const noexcept { return zoneGiven_; }
  bool IsMilitaryZone() const noexcept { return militaryZone_; }
  bool WeekdayMatches() const noexcept { return weekdayMatches_; }

 private:
  std::int32_t Pop();
  void SetZone(std::int32_t offsetSeconds);

  std::array<std::int32_t, kMaximumValues> values_{};
  std::size_t count_ = 0;
  DateTime result_;
  bool zoneGiven_ = false;
  bool militaryZone_ = false;
  bool weekdayMatches_ = true;
};
