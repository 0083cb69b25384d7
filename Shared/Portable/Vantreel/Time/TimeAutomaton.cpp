/*
 * Collects the values of one date text on a small stack and turns them into a DateTime. The
 * productions pop what they need and fill in the date, the time of day and the offset. A stack
 * that overflows or runs empty raises at once, while an impossible date or time or a wrong weekday
 * is kept and raised by CheckResult.
 */
#include "Shared/Portable/Vantreel/Time/TimeAutomaton.h"

#include "Shared/Portable/Vantreel/Time/Errors.h"

void TimeAutomaton::Reset() { *this = TimeAutomaton(); }

void TimeAutomaton::Push(std::int32_t value) {
  if (count_ == kMaximumValues) {
    throw StackFull();
  }
  values_[count_++] = value;
}

std::int32_t TimeAutomaton::Pop() {
  // The grammar pops only what its own productions pushed; an empty stack means a text it did not
  // describe.
  if (count_ == 0) {
    throw ParsingFailure();
  }
  return values_[--count_];
}

// Replaces the top value in place: 94 becomes 1994.
void TimeAutomaton::CenturyYear() { Push(Pop() + 1900); }

void TimeAutomaton::MakeDate() {
  // Values come off in reverse, so day, month and year pushed in that order leave the year on top.
  const std::int32_t year = Pop();
  const std::int32_t month = Pop();
  const std::int32_t day = Pop();
  result_.date = CalendarDate(static_cast<std::uint32_t>(year), static_cast<std::uint32_t>(month),
                              static_cast<std::uint8_t>(day));
}

void TimeAutomaton::CheckWeekday() {
  // Runs after MakeDate: the weekday lies beneath the date's parts and is on top only once they
  // are popped, and the comparison needs the finished date.
  const std::int32_t weekday = Pop();
  // A date that does not exist has no weekday; it fails as NoSuchDate.
  weekdayMatches_ =
      !result_.date.IsValid() || static_cast<std::uint32_t>(weekday) == result_.date.Weekday();
}

void TimeAutomaton::TimeWithSeconds() {
  const std::int32_t second = Pop();
  const std::int32_t minute = Pop();
  const std::int32_t hour = Pop();
  result_.timeOfDay = TimeOfDay(static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                                static_cast<std::uint8_t>(second));
}

void TimeAutomaton::TimeWithoutSeconds() {
  const std::int32_t minute = Pop();
  const std::int32_t hour = Pop();
  result_.timeOfDay =
      TimeOfDay(static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute), 0);
}

void TimeAutomaton::SetZone(std::int32_t offsetSeconds) {
  result_.offset = UTCOffset(offsetSeconds);
  zoneGiven_ = true;
}

void TimeAutomaton::NamedZone() { SetZone(Pop()); }

void TimeAutomaton::PlusOffset() {
  const std::int32_t hhmm = Pop();
  // The digits arrive as one number: 530 gives 30 * 60 + 5 * 3600 = 19,800 s.
  SetZone(hhmm % 100 * 60 + hhmm / 100 * 3600);
}

void TimeAutomaton::MinusOffset() {
  const std::int32_t hhmm = Pop();
  SetZone(-(hhmm % 100 * 60 + hhmm / 100 * 3600));
}

void TimeAutomaton::MilitaryZone() {
  SetZone(Pop());
  militaryZone_ = true;
}

void TimeAutomaton::CheckResult() const {
  if (!result_.date.IsValid()) {
    throw NoSuchDate();
  }
  if (!result_.timeOfDay.IsValid()) {
    throw NoSuchTimeOfDay();
  }
  if (!weekdayMatches_) {
    throw WrongDayOfWeek();
  }
}
