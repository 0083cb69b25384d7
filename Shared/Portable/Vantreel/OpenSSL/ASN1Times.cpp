/*
 * Makes OpenSSL time objects from the present moment or a given Time, and reads one back into a
 * DateTime from its text. The reader takes digits closed by a "Z", with a two-digit or a
 * four-digit year, and throws InvalidASN1_TIME for anything else.
 */
#include "Shared/Portable/Vantreel/OpenSSL/ASN1Times.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <string_view>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"

namespace {

// The two digits at the position as a number.
std::uint32_t Pair(std::string_view text, std::size_t position) {
  // Doesn't check for digits or length; the caller has to do so first.
  return static_cast<std::uint32_t>((text[position] - '0') * 10 + (text[position + 1] - '0'));
}

}  // namespace

AutoASN1_UTCTIME ASN1TimeNow() {
  return RequireObject<NewASN1UTCTimeNowFailed>(AutoASN1_UTCTIME(X509_gmtime_adj(nullptr, 0)));
}

AutoASN1_UTCTIME ASN1TimeFromNowPlus(std::int64_t seconds) {
  return RequireObject<NewASN1UTCTimeFailed>(
      AutoASN1_UTCTIME(X509_gmtime_adj(nullptr, static_cast<long>(seconds))));
}

AutoASN1_UTCTIME ASN1TimeFromTime(Time time) {
  // Time counts microseconds, and the division drops the part below a second.
  return RequireObject<NewASN1UTCTimeFailed>(
      AutoASN1_UTCTIME(ASN1_TIME_set(nullptr, static_cast<time_t>(time / kMicrosecondsPerSecond))));
}

DateTime TimeFromASN1Time(const ASN1_TIME* time) {
  if (time == nullptr || ASN1_STRING_get0_data(time) == nullptr) {
    throw InvalidASN1_TIME();
  }
  const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                              static_cast<std::size_t>(ASN1_STRING_length(time)));
  if ((text.size() != 13 && text.size() != 15) || text.back() != 'Z') {
    throw InvalidASN1_TIME();
  }
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      throw InvalidASN1_TIME();
    }
  }
  // Pairs counted from the end: seconds just before the "Z".
  const std::size_t end = text.size() - 1;
  // In the short form the year's first digit picks the century: "49" is 2049 and "50" is 1950.
  const std::uint32_t century = text.size() == 13 ? (text[0] < '5' ? 20 : 19) : Pair(text, 0);
  // For "240605120307Z" `end` is 12 and the pairs start at 0, 2, 4, 6, 8 and 10. In the long form
  // `end` is 14, so the year's pair starts at 2, behind the century.
  const DateTime result(CalendarDate(century * 100 + Pair(text, end - 12), Pair(text, end - 10),
                                     static_cast<std::uint8_t>(Pair(text, end - 8))),
                        TimeOfDay(static_cast<std::uint8_t>(Pair(text, end - 6)),
                                  static_cast<std::uint8_t>(Pair(text, end - 4)),
                                  static_cast<std::uint8_t>(Pair(text, end - 2))));
  // Digits alone may still spell an impossible date, such as month 13.
  if (!result.IsValid()) {
    throw InvalidASN1_TIME();
  }
  return result;
}
