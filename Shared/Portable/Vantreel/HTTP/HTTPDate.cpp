#include "Shared/Portable/Vantreel/HTTP/HTTPDate.h"

#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"

ConstData<29> FormatHTTPDate(HTTPDateForm form) {
  const Time now = CurrentTime();
  try {
    if (form == HTTPDateForm::kHTTP) {
      return FormatHTTPDate(now);
    }
    // The internet date in UTC starts with the day name and ", ", which this form leaves out.
    const ConstData<31> withDay = FormatInternetDate(now, UTCOffset());
    const UText<UTF8> text = withDay.Text();
    return ConstData<29>(UText<UTF8>(text.begin() + 5, text.end()));
  } catch (const ConstDataCapacityExceeded&) {
    return ConstData<29>();
  }
}
