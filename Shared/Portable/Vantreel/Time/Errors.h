#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the calendar, its writers and the date parser. Each carries no data; its message is
// its class name. The writers also raise DataOverflow (Data/Errors.h) and ConstDataCapacityExceeded
// (Text/Errors.h).

// A month outside 1-12 was given to a month table, a day-number conversion or a date writer.
class InvalidMonth : public DebuggableException {};
// A weekday index above 6 was given to the weekday writer.
class InvalidDay : public DebuggableException {};
// A date text does not follow the grammar of internet dates (an unknown or overlong word, a
// numeral of five digits or more, a stray byte, a missing or extra part).
class ParsingFailure : public NonDumpableDebuggableException {};
// A date text pushed more than six values, which no date has.
class StackFull : public NonDumpableDebuggableException {};
// A date text follows the grammar but names no moment that exists; one of the four below.
class InvalidTime : public NonDumpableDebuggableException {};
// The month has no such day ("31 Feb 2015").
class NoSuchDate : public InvalidTime {};
// The hour is above 23 or the minute or second above 59.
class NoSuchTimeOfDay : public InvalidTime {};
// The text names no zone, and the caller gave no default.
class NoTimeZone : public InvalidTime {};
// The weekday name does not match the date.
class WrongDayOfWeek : public InvalidTime {};
