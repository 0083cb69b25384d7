// The time-text parser of mastheads, archive and file-list headers, HTTP dates (ParseHTTPDate) and
// cookie "expires" values. A text it reads names a date that exists, and the internet date written
// for it reads back as the same date, time and zone.
#include <optional>

#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Time/Errors.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "Shared/Portable/Vantreel/Time/ParseTime.h"
#include "fuzz/FuzzSupport.h"

#define TIME_FAILURES ParsingFailure, StackFull, InvalidTime

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> text(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  DateTime parsed;
  if (FuzzExpecting<TIME_FAILURES>([&] { parsed = ParseTime(text); })) {
    FUZZ_CHECK(parsed.IsValid());
    ConstData<31> written;
    if (FuzzExpecting<ConstDataCapacityExceeded>([&] { written = FormatInternetDate(parsed); })) {
      const DateTime again = ParseTime(written.Text());
      FUZZ_CHECK(again == parsed);
      FUZZ_CHECK(again.offset == parsed.offset);
      FUZZ_CHECK(again.SecondsSince(parsed) == 0);
    }
  }
  FuzzExpecting<TIME_FAILURES>([&] {
    const UTCOffset zone(-5 * 3600);
    const DateTime parsed = ParseTimeWithDefaultZone(text, zone);
    // The calendar's years are unsigned: a date early in year 0 moved west has no valid form.
    FUZZ_CHECK(parsed.IsValid() || ParseTime(text).date.year == 0);
    FUZZ_CHECK(parsed.offset == zone);
  });
  // The HTTP date reader never raises, and the date written for what it read reads back the same.
  const std::optional<Time> instant = ParseHTTPDate(text);
  ConstData<29> http;
  // (From 1970 on: years before 1000 are written in four digits that read back as another year.)
  if (instant && *instant >= 0 &&
      FuzzExpecting<ConstDataCapacityExceeded>([&] { http = FormatHTTPDate(*instant); })) {
    FUZZ_CHECK(ParseHTTPDate(http.Text()) == instant);
  }
  return 0;
}
