#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Time/CalendarDate.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Time/TimeOfDay.h"
#include "Shared/Portable/Vantreel/Time/UTCOffset.h"

// A broken-down date and time to the second: the wall-clock date and time of day in the zone of its
// offset. The default is 1970-01-01 00:00:00 at offset 0 (the gather state reads it as "no time
// known"). Comparisons work on the instants, so the same instant shown in two zones is equal.
// Time(dateTime) is the instant; a DateTime made from a Time drops the sub-second part. Threads: a
// plain value.
struct DateTime {
  CalendarDate date;
  TimeOfDay timeOfDay;
  UTCOffset offset;

  constexpr DateTime() noexcept = default;
  // The fields as given, unchecked (IsValid tells).
  constexpr DateTime(CalendarDate d, TimeOfDay t, UTCOffset o = UTCOffset()) noexcept
      : date(d), timeOfDay(t), offset(o) {}
  // The wall-clock fields of the instant in the zone of the offset. The microseconds are divided
  // towards zero, so a negative time with a fraction of a second moves towards 1970: -1 is
  // 1970-01-01 00:00:00 and -1,000,000 is 1969-12-31 23:59:59.
  explicit DateTime(Time time, UTCOffset zone = UTCOffset());

  // The current UTC date and time (offset 0), from CurrentTime.
  static DateTime Now();

  // The instant: microseconds since 1970 of the fields, minus the offset. InvalidMonth for a month
  // outside 1-12.
  explicit operator Time() const;

  // Moves the date and time by the seconds (either sign); the offset stays.
  void AddSeconds(std::int64_t seconds);
  // The same instant shown in another zone.
  void SetZone(UTCOffset zone);
  // Seconds from the other's instant to this one's.
  std::int64_t SecondsSince(const DateTime& other) const;
  // A valid date and a valid time of day.
  bool IsValid() const noexcept;

  friend bool operator==(const DateTime& a, const DateTime& b);
  friend bool operator<(const DateTime& a, const DateTime& b);
};
