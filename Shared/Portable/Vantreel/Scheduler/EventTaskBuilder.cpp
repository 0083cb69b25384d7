/*
 * Fills in an event task through chained setters; Commit moves that task into the scheduler, so
 * one builder serves a single Commit.
 */
#include "Shared/Portable/Vantreel/Scheduler/EventTaskBuilder.h"

#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"

EventTaskBuilder& EventTaskBuilder::SetName(UText<UTF8> name) {
  task_.name = name;
  return *this;
}

EventTaskBuilder& EventTaskBuilder::SetThreadCount(std::uint32_t count) {
  task_.threadCount = count;
  return *this;
}

void EventTaskBuilder::Commit(TaskCallback callback) {
  task_.callback = std::move(callback);
  scheduler_.CommitEventTask(std::move(task_));
}
