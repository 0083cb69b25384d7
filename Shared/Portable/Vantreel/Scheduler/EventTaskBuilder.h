#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Scheduler/EventTask.h"

class TaskScheduler;

// The registration of one event task, made by TaskScheduler::AddEventTask and completed in one
// chain: .SetName("RelayNotifier").SetThreadCount(10).Commit(callback).
// Ownership: borrows the scheduler. Threads: the registering thread, before TaskScheduler::Start.
class EventTaskBuilder {
 public:
  EventTaskBuilder(TaskScheduler& scheduler, EventTask task)
      : scheduler_(scheduler), task_(std::move(task)) {}

  // The task's name, also its workers' name (followed by 1, 2, ... when there are several).
  EventTaskBuilder& SetName(UText<UTF8> name);
  // How many workers run the task (1 unless set).
  EventTaskBuilder& SetThreadCount(std::uint32_t count);
  // Adds the task.
  void Commit(TaskCallback callback);

 private:
  TaskScheduler& scheduler_;
  EventTask task_;
};
