#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>

#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// The zone an answer's date is shown in: UTC ("+0000"), or the machine's local zone
// (GetUTCOffsetMicroseconds).
enum class AnswerDateZone { kUTC, kLocal };

namespace AnswerDateTexts {

constexpr std::size_t kSlots = 64;
constexpr std::size_t kTextBytes = 31;
// The minute of a UTC text, which holds in every minute (no wall clock's minute), and the time of
// a slot not yet made, which no answer asks for.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

// One text made, with the instant and the wall clock's minute it was made for.
struct Slot {
  Time time = kNone;
  std::int64_t minute = kNone;
  std::uint8_t length = 0;
  char text[kTextBytes] = {};
};
// The thread's texts, made at compile time (a thread's first use costs nothing more). Half the
// slots for each zone, so that the current date and a file's time of the same second do not take
// each other's place.
inline thread_local Slot slots[kSlots];

// The integer quotient rounded down, so that instants before 1970 fall in their own second.
constexpr std::int64_t FloorDivide(std::int64_t value, std::int64_t divisor) {
  return value / divisor - (value % divisor < 0 ? 1 : 0);
}
// Makes the slot's text of the instant in the zone for the minute.
void Make(Slot& slot, Time time, bool local, std::int64_t minute);

}  // namespace AnswerDateTexts

// The internet date (FormatInternetDate) of the instant in the zone, for the head lines of the
// server's answers ("Date" in UTC, "Last-Modified" in the local zone). Every answer carries one
// and most repeat a recent one, so each thread keeps the texts it made of recent instants, found
// by the instant's second and the zone: a text is given again only for the same instant and zone,
// and a local one only within the wall clock's minute in which it was made, so that a changed
// zone counts within a minute, as it does for the offset's own reading.
// The text is valid until the thread's next call. Threads: any; the texts are the thread's own.
inline UText<UTF8> AnswerDateText(Time time, AnswerDateZone zone) {
  using namespace AnswerDateTexts;
  const bool local = zone == AnswerDateZone::kLocal;
  const std::int64_t minute =
      local ? FloorDivide(CurrentClock().WallMicroseconds(), 60 * kMicrosecondsPerSecond) : kNone;
  const auto second = static_cast<std::uint64_t>(FloorDivide(time, kMicrosecondsPerSecond));
  Slot& slot = slots[(second + (local ? kSlots / 2 : 0)) % kSlots];
  if (slot.time != time || slot.minute != minute) {
    Make(slot, time, local, minute);
  }
  return UText<UTF8>(slot.text, slot.text + slot.length);
}
