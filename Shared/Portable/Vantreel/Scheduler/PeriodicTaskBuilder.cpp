/*
 * Collects a periodic task's settings in chained calls and moves the finished task into the
 * scheduler, once per builder.
 */
#include "Shared/Portable/Vantreel/Scheduler/PeriodicTaskBuilder.h"

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"

PeriodicTaskBuilder& PeriodicTaskBuilder::SetUnit(std::uint64_t unitMicroseconds) {
  task_.unitMicroseconds = unitMicroseconds;
  return *this;
}

PeriodicTaskBuilder& PeriodicTaskBuilder::SetDefaultInterval(std::uint64_t intervalMicroseconds) {
  task_.defaultIntervalMicroseconds = intervalMicroseconds;
  return *this;
}

PeriodicTaskBuilder& PeriodicTaskBuilder::SetName(UText<UTF8> name) {
  task_.name = name;
  return *this;
}

void PeriodicTaskBuilder::Commit(TaskCallback callback) {
  // Checked before the task is handed over, because ScheduleNext divides the default interval by
  // this unit.
  VYD_REQUIRE(task_.unitMicroseconds != 0);
  task_.callback = std::move(callback);
  scheduler_.CommitPeriodicTask(std::move(task_));
}
