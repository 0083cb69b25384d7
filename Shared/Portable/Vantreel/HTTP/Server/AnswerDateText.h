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
// The second of a slot not yet made, which no answer asks for.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

// One text made, and the second it was made for.
struct Slot {
  std::int64_t second = kNone;
  std::uint8_t length = 0;
  char text[kTextBytes] = {};
};
// The thread's texts, made at compile time (a thread's first use costs nothing more), one slot for
// each second modulo kSlots, so that the current date and the times of the files served in the
// same minute seldom take each other's place, and every instant of one second shares its text.
inline thread_local Slot slots[kSlots];

// The second whose text an instant has: the one DateTime reads (the quotient rounded toward zero),
// so that every instant of a slot's second has the text the formatter would give it.
constexpr std::int64_t SecondOf(Time time) { return time / kMicrosecondsPerSecond; }
// Makes the slot's text of the second (SecondOf) from an instant of it; the empty text for one the
// form cannot show (a year above 9999).
void Make(Slot& slot, std::int64_t second, Time time);

}  // namespace AnswerDateTexts

// The one writer of the dates in the server's answer heads ("Date", "Last-Modified"): the HTTP
// date of the instant in the IMF-fixdate form, always in UTC and named "GMT" ("Sun, 06 Nov 1994
// 08:49:37 GMT", FormatHTTPDate of Time/InternetDate.h; log lines, XML and archives keep the
// "+0000" form of FormatInternetDate). Every answer carries one and most repeat a recent one, so
// each thread keeps the texts it made of recent seconds: the form shows whole seconds, so a text
// is given again for any instant of the second it was made for (a file's last write time within
// the second of another's, or of the current date, included). The text is valid until the
// thread's next call. Threads: any; the texts are the thread's own.
inline UText<UTF8> AnswerDateText(Time time) {
  using namespace AnswerDateTexts;
  const std::int64_t second = SecondOf(time);
  Slot& slot = slots[static_cast<std::uint64_t>(second) % kSlots];
  if (slot.second != second) {
    Make(slot, second, time);
  }
  return UText<UTF8>(slot.text, slot.text + slot.length);
}
