#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Time/UTCOffset.h"

// The internet date form of HTTP headers, log lines and archives, 31 bytes:
// "Thu, 01 Jan 1970 00:00:00 +0000". The writers write into the room of an output range and advance
// its position. Numbers (zero-padded: day, hour, minute, second and offset fields to 2 digits, the
// year to 4, wider values in full) and names are cut at the end of the room without an error; a
// sign, separator or blank that finds the room full raises DataOverflow (Data/Errors.h), after the
// bytes before it were written. Threads: pure functions over English names.

// "Jan" ... "Dec"; InvalidMonth outside 1-12.
void WriteMonthAbbreviation(MutableByteRange& output, std::uint32_t month);
// "Sun" (0) ... "Sat" (6); InvalidDay above 6.
void WriteWeekdayAbbreviation(MutableByteRange& output, std::uint32_t weekday);
// "Thu, 01 Jan 1970"; InvalidMonth for a month outside 1-12.
void WriteDate(MutableByteRange& output, const DateTime& dateTime);
// "00:00:00".
void WriteTimeOfDay(MutableByteRange& output, const TimeOfDay& timeOfDay);
// "+0530" for 19,800 s, "-0330" for -12,600 s; the seconds of the offset are not shown (59 gives
// "+0000"), and hours above 99 take more digits.
void WriteUTCOffset(MutableByteRange& output, std::int32_t offsetSeconds);
// WriteDate, a blank, WriteTimeOfDay, a blank, WriteUTCOffset of the DateTime's offset.
void WriteInternetDate(MutableByteRange& output, const DateTime& dateTime);

// The internet date of the DateTime, in its zone. A text longer than 31 bytes (a year above 9999,
// an offset of 100 hours or more) raises ConstDataCapacityExceeded rather than losing its end.
ConstData<31> FormatInternetDate(const DateTime& dateTime);
// The instant shown in the zone of the offset (UTCOffset() gives UTC with "+0000").
ConstData<31> FormatInternetDate(Time time, UTCOffset zone);

// The HTTP date form (RFC 1123) that cookie expiry and the Date header use, 29 bytes: the instant
// in UTC as WriteDate, a blank, WriteTimeOfDay and " GMT" ("Wed, 05 Jun 2024 10:10:00 GMT"),
// written like the internet date. Readers take the time as UTC whatever zone it is written in, so
// the local offset never appears here.
void WriteHTTPDate(MutableByteRange& output, Time time);
// The HTTP date of the instant. A year above 9999 raises ConstDataCapacityExceeded.
ConstData<29> FormatHTTPDate(Time time);
