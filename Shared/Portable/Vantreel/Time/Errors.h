#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"

// Failures of the calendar and its writers. Each carries no data; its message is its class name.
// The writers also raise DataOverflow (Data/Errors.h) and ConstDataCapacityExceeded
// (Text/Errors.h).

// A month outside 1-12 was given to a month table, a day-number conversion or a date writer.
class InvalidMonth : public DebuggableException {};
// A weekday index above 6 was given to the weekday writer.
class InvalidDay : public DebuggableException {};
