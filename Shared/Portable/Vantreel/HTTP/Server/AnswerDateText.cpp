/*
 * Fills one of the calling thread's date slots when AnswerDateText finds it made for another
 * second.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/AnswerDateText.h"

#include <cstring>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"

void AnswerDateTexts::Make(Slot& slot, std::int64_t second, Time time) {
  slot.length = 0;
  try {
    const ConstData<kTextBytes> text = FormatHTTPDate(time);
    const UText<UTF8> view = text.Text();
    std::memcpy(slot.text, view.begin(), view.Length());
    slot.length = static_cast<std::uint8_t>(view.Length());
  } catch (const ConstDataCapacityExceeded&) {
    // Left empty: no reader takes a date of a year above 9999.
  }
  // Set for an empty text too, so that a second the form cannot show is not formatted again.
  slot.second = second;
}
