#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Scheduler/PeriodicTask.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class Event;

// One event task of the scheduler: the component's event (borrowed; it must outlive the scheduler's
// threads), the name of the task and of its worker threads, how many workers run it, and the
// callback they run while the event is set. The task, or the component that owns the event, resets
// the event once its work is drained; the scheduler never does.
struct EventTask {
  const Event* event = nullptr;
  CopiedUString<UTF8> name;
  std::uint32_t threadCount = 1;
  TaskCallback callback;
};
