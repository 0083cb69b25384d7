#pragma once
#include <cstdint>
#include <functional>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class Event;

// The body of a scheduled task: it is given the scheduler's own stop event (read-only), which is
// set when the scheduler stops, and should return soon after it is set.
using TaskCallback = std::function<void(const Event& stop)>;

// Reads a task's interval setting: the number setting of the client settings store (application,
// module, variable) as an unsigned 32-bit count of units, or the default count when it is absent.
using IntervalSettingReader = std::function<std::uint32_t(
    UText<UTF8> application, UText<UTF8> module, UText<UTF8> variable, std::uint32_t defaultUnits)>;

// One periodic task of the scheduler: its interval setting, unit and default, name, callback and
// next run time (a monotonic reading of the scheduler's clock). Threads: owned by the scheduler;
// after Start only the "PeriodicTasks" thread touches it.
struct PeriodicTask {
  CopiedUString<UTF8> application;
  CopiedUString<UTF8> module;
  CopiedUString<UTF8> variable;
  // Microseconds per unit of the setting.
  std::uint64_t unitMicroseconds = 0;
  // Microseconds, used when the setting is absent.
  std::uint64_t defaultIntervalMicroseconds = 0;
  CopiedUString<UTF8> name;
  TaskCallback callback;
  std::int64_t nextRunTime = 0;

  // Reads the interval again (setting times unit, the default interval divided by the unit as the
  // setting's default) and sets the next run time to now plus that interval. An interval beyond
  // the clock's range means never.
  void ScheduleNext(std::int64_t now, const IntervalSettingReader& readInterval);
};
