#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>

#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace AnswerDateTexts {

constexpr std::size_t kSlots = 64;
constexpr std::size_t kTextBytes = 29;
// The time of a slot not yet made, which no answer asks for.
constexpr Time kNone = std::numeric_limits<Time>::min();

// One text made, and the instant it was made for.
struct Slot {
  Time time = kNone;
  std::uint8_t length = 0;
  char text[kTextBytes] = {};
};
// The thread's texts, made at compile time (a thread's first use costs nothing more), one slot for
// each second modulo kSlots, so that the current date and the times of the files served in the
// same minute seldom take each other's place.
inline thread_local Slot slots[kSlots];

// The integer quotient rounded down, so that instants before 1970 fall in their own second.
constexpr std::int64_t FloorDivide(std::int64_t value, std::int64_t divisor) {
  return value / divisor - (value % divisor < 0 ? 1 : 0);
}
// Makes the slot's text of the instant; the empty text for an instant the form cannot show (a
// year above 9999).
void Make(Slot& slot, Time time);

}  // namespace AnswerDateTexts

// The one writer of the dates in the server's answer heads ("Date", "Last-Modified"): the HTTP
// date of the instant in the IMF-fixdate form, always in UTC and named "GMT" ("Sun, 06 Nov 1994
// 08:49:37 GMT", FormatHTTPDate of Time/InternetDate.h; log lines, XML and archives keep the
// "+0000" form of FormatInternetDate). Every answer carries one and most repeat a recent one, so
// each thread keeps the texts it made of recent instants: a text is given again only for the same
// instant. The text is valid until the thread's next call. Threads: any; the texts are the
// thread's own.
inline UText<UTF8> AnswerDateText(Time time) {
  using namespace AnswerDateTexts;
  const auto second = static_cast<std::uint64_t>(FloorDivide(time, kMicrosecondsPerSecond));
  Slot& slot = slots[second % kSlots];
  if (slot.time != time) {
    Make(slot, time);
  }
  return UText<UTF8>(slot.text, slot.text + slot.length);
}
