/*
 * Runs registered tasks on background threads until the shared stop event is set. Builders hand
 * finished tasks to the Commit methods, which fill a plain list for event tasks and a heap ordered
 * by due time for periodic ones. Start turns these into threads: event workers wait on their event
 * together with stop_, while a single thread takes periodic tasks off the heap in turn. Callbacks
 * on both paths go through RunTask.
 */
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"

#include <algorithm>
#include <functional>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// The order of the periodic heap: a task sinks below one that runs strictly earlier.
bool RunsLater(const PeriodicTask& a, const PeriodicTask& b) {
  // Standard heaps keep the greatest element in front, so comparing with "later" as "less" brings
  // the earliest task there. Equal times have no set order.
  return a.nextRunTime > b.nextRunTime;
}

}  // namespace

std::uint32_t ReadClientSettingInterval(UText<UTF8> application, UText<UTF8> module,
                                        UText<UTF8> variable, std::uint32_t defaultUnits) {
  // The trip through a signed number keeps the bits: a default of 4294967295 goes in as -1 and
  // comes back unchanged.
  std::int32_t units = static_cast<std::int32_t>(defaultUnits);
  ReadConfigurationNumber(kClientSettings, application, module, variable, units);
  return static_cast<std::uint32_t>(units);
}

TaskScheduler::TaskScheduler() : TaskScheduler(CurrentClock(), &ReadClientSettingInterval) {}

TaskScheduler::TaskScheduler(Clock& clock, IntervalSettingReader readInterval)
    : clock_(clock), readInterval_(std::move(readInterval)) {}

TaskScheduler::~TaskScheduler() { Stop(); }

PeriodicTaskBuilder TaskScheduler::AddPeriodicTask(UText<UTF8> application, UText<UTF8> module,
                                                   UText<UTF8> variable) {
  PeriodicTask task;
  task.application = application;
  task.module = module;
  task.variable = variable;
  return PeriodicTaskBuilder(*this, std::move(task));
}

EventTaskBuilder TaskScheduler::AddEventTask(const Event& event) {
  EventTask task;
  task.event = &event;
  return EventTaskBuilder(*this, std::move(task));
}

void TaskScheduler::CommitPeriodicTask(PeriodicTask task) {
  task.ScheduleNext(clock_.MonotonicMicroseconds(), readInterval_);
  periodicTasks_.push_back(std::move(task));
  std::push_heap(periodicTasks_.begin(), periodicTasks_.end(), RunsLater);
}

void TaskScheduler::CommitEventTask(EventTask task) { eventTasks_.push_back(std::move(task)); }

void TaskScheduler::Start() {
  // Without this, a Start after a Stop would find the event still set and its threads would end at
  // once.
  stop_.Reset();
  for (const EventTask& task : eventTasks_) {
    for (std::uint32_t index = 1; index <= task.threadCount; ++index) {
      // The worker keeps a reference into eventTasks_, so the list must not grow while threads
      // run.
      threads_.RunFunction([this, &task, index] { RunEventTask(task, index); });
    }
  }
  if (!periodicTasks_.empty()) {
    threads_.RunFunction([this] { RunPeriodicTasks(); });
  }
}

void TaskScheduler::Stop() {
  stop_.Set();
  threads_.JoinAll();
}

void TaskScheduler::RunTask(const TaskCallback& callback, UText<UTF8> name) {
  // A scheduled task is a boundary: whatever it throws is logged and the schedule goes on.
  RunAtBoundary({"Error running task ", name, ": "}, [&] { callback(stop_); });
}

void TaskScheduler::RunEventTask(const EventTask& task, std::uint32_t index) {
  std::string name(task.name.begin(), task.name.end());
  if (task.threadCount != 1) {
    name += FormatDecimal<UInt32>(index).Text().StdString();
  }
  NameCurrentThread(name.c_str());
  // The event is not reset here, so while it stays set the next wait returns at once and the
  // callback runs again.
  while (Event::WaitAny(stop_, *task.event, kNoTimeLimit) != &stop_) {
    RunTask(task.callback, task.name);
  }
}

void TaskScheduler::RunPeriodicTasks() {
  NameCurrentThread("PeriodicTasks");
  for (;;) {
    // Moves the earliest task to the back of the vector, where it can be taken out.
    std::pop_heap(periodicTasks_.begin(), periodicTasks_.end(), RunsLater);
    PeriodicTask task = std::move(periodicTasks_.back());
    periodicTasks_.pop_back();
    const bool stopped = stop_.WaitUntil(task.nextRunTime, clock_);
    if (!stopped) {
      RunTask(task.callback, task.name);
      task.ScheduleNext(clock_.MonotonicMicroseconds(), readInterval_);
    }
    // Kept in the heap when stopping too, so a later Start serves every task.
    periodicTasks_.push_back(std::move(task));
    std::push_heap(periodicTasks_.begin(), periodicTasks_.end(), RunsLater);
    if (stopped) {
      return;
    }
  }
}
