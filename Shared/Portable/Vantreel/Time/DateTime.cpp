/*
 * Turns a microsecond count into calendar fields and back, with AddSeconds as the step that moves
 * them. The constructor walks from the default, 1970-01-01 00:00:00, to the instant and then on by
 * the offset; the conversion to Time counts the days back to 1970 and takes the offset off again.
 * Comparisons and differences first show the other value in this one's zone, so that both sets of
 * fields share one offset.
 */
#include "Shared/Portable/Vantreel/Time/DateTime.h"

#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

namespace {

std::uint32_t DayNumberOf1970() {
  static const std::uint32_t dayNumber = CalendarDate(1970, 1, 1).DayNumber();
  return dayNumber;
}

// The other's fields shown in the zone of `zone`, for field-by-field comparisons.
DateTime InZone(DateTime other, UTCOffset zone) {
  other.SetZone(zone);
  return other;
}

}  // namespace

DateTime::DateTime(Time time, UTCOffset zone) {
  AddSeconds(time / kMicrosecondsPerSecond);
  AddSeconds(zone.Seconds());
  offset = zone;
}

DateTime DateTime::Now() { return DateTime(CurrentTime(), UTCOffset()); }

DateTime::operator Time() const {
  const std::int64_t days =
      static_cast<std::int64_t>(date.DayNumber()) - static_cast<std::int64_t>(DayNumberOf1970());
  return days * kMicrosecondsPerDay +
         static_cast<std::int64_t>(timeOfDay.SecondsOfDay()) * kMicrosecondsPerSecond -
         offset.Microseconds();
}

void DateTime::AddSeconds(std::int64_t seconds) {
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rest = seconds % kSecondsPerDay;
  // Borrows a day so that the rest lies in 0-86,399: -1 becomes day -1 and 86,399 s.
  if (rest < 0) {
    --days;
    rest += kSecondsPerDay;
  }
  date.AddDays(days);
  if (timeOfDay.SecondsOfDay() + rest < kSecondsPerDay) {
    timeOfDay.AddSeconds(static_cast<std::uint32_t>(rest));
  } else {
    // The sum reaches midnight, so the time of day goes back by what the rest lacks of a day:
    // 23:00 plus 7,200 s is the next day less 79,200 s, 01:00.
    date.AddDays(1);
    timeOfDay.SubtractSeconds(static_cast<std::uint32_t>(kSecondsPerDay - rest));
  }
}

void DateTime::SetZone(UTCOffset zone) {
  AddSeconds(static_cast<std::int64_t>(zone.Seconds()) - offset.Seconds());
  offset = zone;
}

std::int64_t DateTime::SecondsSince(const DateTime& other) const {
  const DateTime same = InZone(other, offset);
  return date.DaysBetween(same.date) * kSecondsPerDay + timeOfDay.SecondsSince(same.timeOfDay);
}

bool DateTime::IsValid() const noexcept { return date.IsValid() && timeOfDay.IsValid(); }

bool operator==(const DateTime& a, const DateTime& b) {
  const DateTime same = InZone(b, a.offset);
  return a.date == same.date && a.timeOfDay == same.timeOfDay;
}

bool operator<(const DateTime& a, const DateTime& b) {
  const DateTime same = InZone(b, a.offset);
  if (!(a.date == same.date)) {
    return a.date < same.date;
  }
  return a.timeOfDay < same.timeOfDay;
}
