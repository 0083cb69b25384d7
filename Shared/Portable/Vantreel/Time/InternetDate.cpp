/*
 * Builds fixed-form date texts from small writers that share one output range, each going on where
 * the one before it stopped. WriteDate and WriteTimeOfDay serve both forms; the internet form ends
 * with the numeric offset of the DateTime, the HTTP form with GMT. The Format functions run the
 * same writers over a local buffer and copy the part up to the output position into a result of
 * fixed capacity.
 */
#include "Shared/Portable/Vantreel/Time/InternetDate.h"

#include "Shared/Portable/Vantreel/Data/FixedBufferWriter.h"
#include "Shared/Portable/Vantreel/Time/Errors.h"
#include "Shared/Portable/Vantreel/Values/NumberText.h"

namespace {

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Room for the longest text the writers make: a ten-digit year and offset hours.
constexpr std::size_t kLongestInternetDate = 64;

// Decimal digits padded with '0' to the width, cut at the end of the room.
void WriteNumber(MutableByteRange& output, std::uint64_t value, std::size_t width) {
  NumberText digits(value);
  digits.PadTo(width);
  CopyRangeIntoOutput(output, digits.Text());
}

void WriteSeparator(MutableByteRange& output, char separator) {
  FixedBufferWriter(output).PutByte(separator);
}

}  // namespace

void WriteMonthAbbreviation(MutableByteRange& output, std::uint32_t month) {
  // Checked before the table is read, since month - 1 would wrap round for month 0.
  if (month < 1 || month > 12) {
    throw InvalidMonth();
  }
  CopyRangeIntoOutput(output, UText<UTF8>(kMonthNames[month - 1]));
}

void WriteWeekdayAbbreviation(MutableByteRange& output, std::uint32_t weekday) {
  if (weekday > 6) {
    throw InvalidDay();
  }
  CopyRangeIntoOutput(output, UText<UTF8>(kWeekdayNames[weekday]));
}

void WriteDate(MutableByteRange& output, const DateTime& dateTime) {
  const CalendarDate& date = dateTime.date;
  WriteWeekdayAbbreviation(output, date.Weekday());
  WriteSeparator(output, ',');
  WriteSeparator(output, ' ');
  WriteNumber(output, date.day, 2);
  WriteSeparator(output, ' ');
  WriteMonthAbbreviation(output, date.month);
  WriteSeparator(output, ' ');
  WriteNumber(output, date.year, 4);
}

void WriteTimeOfDay(MutableByteRange& output, const TimeOfDay& timeOfDay) {
  WriteNumber(output, timeOfDay.hour, 2);
  WriteSeparator(output, ':');
  WriteNumber(output, timeOfDay.minute, 2);
  WriteSeparator(output, ':');
  WriteNumber(output, timeOfDay.second, 2);
}

void WriteUTCOffset(MutableByteRange& output, std::int32_t offsetSeconds) {
  // Widened to 64 bits first, so that negating the smallest 32-bit offset cannot overflow.
  const std::int64_t seconds = offsetSeconds;
  const std::uint64_t magnitude = static_cast<std::uint64_t>(seconds < 0 ? -seconds : seconds);
  WriteSeparator(output, seconds < 0 ? '-' : '+');
  const std::uint64_t hours = magnitude / 3600;
  WriteNumber(output, hours, 2);
  // The minutes left over after the hours: 12,600 s is 210 minutes and 3 hours, so 210 - 180 gives
  // 30.
  WriteNumber(output, magnitude / 60 - 60 * hours, 2);
}

void WriteInternetDate(MutableByteRange& output, const DateTime& dateTime) {
  WriteDate(output, dateTime);
  WriteSeparator(output, ' ');
  WriteTimeOfDay(output, dateTime.timeOfDay);
  WriteSeparator(output, ' ');
  WriteUTCOffset(output, dateTime.offset.Seconds());
}

ConstData<31> FormatInternetDate(const DateTime& dateTime) {
  // The buffer is larger than the result, so a text slightly too long arrives whole and ConstData
  // refuses it; in a 31-byte buffer its last digits could be cut without an error.
  char area[kLongestInternetDate];
  MutableByteRange output(area, area + sizeof area);
  WriteInternetDate(output, dateTime);
  return ConstData<31>(UText<UTF8>(area, output.position));
}

ConstData<31> FormatInternetDate(Time time, UTCOffset zone) {
  return FormatInternetDate(DateTime(time, zone));
}

void WriteHTTPDate(MutableByteRange& output, Time time) {
  const DateTime utc(time);
  WriteDate(output, utc);
  WriteSeparator(output, ' ');
  WriteTimeOfDay(output, utc.timeOfDay);
  WriteSeparator(output, ' ');
  // Sent byte by byte through the separator writer, so that a full output raises DataOverflow
  // instead of cutting the name short, as happens to month and weekday names.
  for (const char letter : {'G', 'M', 'T'}) {
    WriteSeparator(output, letter);
  }
}

ConstData<29> FormatHTTPDate(Time time) {
  char area[kLongestInternetDate];
  MutableByteRange output(area, area + sizeof area);
  WriteHTTPDate(output, time);
  return ConstData<29>(UText<UTF8>(area, output.position));
}
