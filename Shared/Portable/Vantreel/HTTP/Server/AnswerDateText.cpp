#include "Shared/Portable/Vantreel/HTTP/Server/AnswerDateText.h"

#include <cstring>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"

void AnswerDateTexts::Make(Slot& slot, Time time, bool local, std::int64_t minute) {
  const ConstData<kTextBytes> text =
      FormatInternetDate(time, local ? GetUTCOffsetMicroseconds() : UTCOffset());
  const UText<UTF8> view = text.Text();
  std::memcpy(slot.text, view.begin(), view.Length());
  slot.length = static_cast<std::uint8_t>(view.Length());
  slot.time = time;
  slot.minute = minute;
}
