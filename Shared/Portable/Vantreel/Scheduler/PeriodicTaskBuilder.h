#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Scheduler/PeriodicTask.h"

class TaskScheduler;

// The registration of one periodic task, made by TaskScheduler::AddPeriodicTask and completed in
// one chain:
//   scheduler.AddPeriodicTask("VYDRelay", "Mailbox", "CleanupIntervalMinutes")
//       .SetUnit(60 * kMicrosecondsPerSecond)
//       .SetDefaultInterval(60 * 60 * kMicrosecondsPerSecond)
//       .SetName("GarbageCollectMailboxes")
//       .Commit([this](const Event& stop) { ... });
// Ownership: borrows the scheduler. Threads: the registering thread, before TaskScheduler::Start.
class PeriodicTaskBuilder {
 public:
  PeriodicTaskBuilder(TaskScheduler& scheduler, PeriodicTask task)
      : scheduler_(scheduler), task_(std::move(task)) {}

  // Microseconds per unit of the setting; must not be 0.
  PeriodicTaskBuilder& SetUnit(std::uint64_t unitMicroseconds);
  // Microseconds, used when the setting is absent.
  PeriodicTaskBuilder& SetDefaultInterval(std::uint64_t intervalMicroseconds);
  PeriodicTaskBuilder& SetName(UText<UTF8> name);
  // Schedules the first run one interval from now and adds the task. A unit of 0 raises
  // RequirementFailure.
  void Commit(TaskCallback callback);

 private:
  TaskScheduler& scheduler_;
  PeriodicTask task_;
};
