#pragma once
#include <cstdint>

// The actions of the date-time grammar over a value stack, called in the order in which the parser
// completes its productions (reverse Polish): words and numerals push their values, and each action
// pops the values of its production. For "Mon, 5 Jan 2015 10:20 GMT": Push 1, Push 5, Push 1,
// Push 2015, MakeDate, CheckWeekday, Push 10, Push 20, TimeWithoutSeconds, Push 0, NamedZone.
class TimeRPNSemantics {
 public:
  virtual ~TimeRPNSemantics() = default;
  // Forgets everything; a new text starts.
  virtual void Reset() = 0;
  virtual void Push(std::int32_t value) = 0;
  // The two-digit year on top becomes 1900 plus its value.
  virtual void CenturyYear() = 0;
  // Pops year, month and day (pushed as day, month, year).
  virtual void MakeDate() = 0;
  // Pops the weekday (0 Sunday) and compares it with the date's.
  virtual void CheckWeekday() = 0;
  // Pops second, minute and hour.
  virtual void TimeWithSeconds() = 0;
  // Pops minute and hour; the second is 0.
  virtual void TimeWithoutSeconds() = 0;
  // Pops a zone offset in seconds.
  virtual void NamedZone() = 0;
  // Pop hhmm: the offset is hh hours and mm minutes east (Plus) or west (Minus) of UTC.
  virtual void PlusOffset() = 0;
  virtual void MinusOffset() = 0;
  // Pops the offset of a military zone letter. The grammar accepts those letters without a zone.
  virtual void MilitaryZone() = 0;
};
