#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// ASN.1 times (certificate validity, CRL dates, signing times) and the relay's time values.
// Threads: pure functions; the objects are the caller's.

// The current time (NewASN1UTCTimeNowFailed).
AutoASN1_UTCTIME ASN1TimeNow();
// The current time plus the seconds (NewASN1UTCTimeFailed).
AutoASN1_UTCTIME ASN1TimeFromNowPlus(std::int64_t seconds);
// The time in whole seconds (the fraction dropped toward 1970), as UTCTime up to 2049 and
// GeneralizedTime after (NewASN1UTCTimeFailed).
AutoASN1_UTCTIME ASN1TimeFromTime(Time time);
// The UTC date and time of a UTCTime ("YYMMDDHHMMSSZ", years 50-99 in the 1900s, 00-49 in the
// 2000s) or GeneralizedTime ("YYYYMMDDHHMMSSZ"): exactly 13 or 15 characters, all digits but the
// final "Z", no fraction, a valid date and time. Anything else, and a missing time, raise
// InvalidASN1_TIME.
DateTime TimeFromASN1Time(const ASN1_TIME* time);
