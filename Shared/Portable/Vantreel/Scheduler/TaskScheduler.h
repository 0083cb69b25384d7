#pragma once
#include <cstddef>
#include <vector>

#include "Shared/Portable/Vantreel/Scheduler/EventTask.h"
#include "Shared/Portable/Vantreel/Scheduler/EventTaskBuilder.h"
#include "Shared/Portable/Vantreel/Scheduler/PeriodicTask.h"
#include "Shared/Portable/Vantreel/Scheduler/PeriodicTaskBuilder.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

// The relay's reader of interval settings: the number setting of the client settings store (kind 2)
// with its 32 bits taken as unsigned, or the default count when it is absent or not a number.
std::uint32_t ReadClientSettingInterval(UText<UTF8> application, UText<UTF8> module,
                                        UText<UTF8> variable, std::uint32_t defaultUnits);

// The relay's background work outside the request threads. Periodic tasks are all served, one after
// another in order of their next run time, by one thread "PeriodicTasks"; a task's first run comes
// one interval after its registration and each later one an interval after the end of the previous
// run, the interval being read again from its setting every time (so a changed setting counts from
// the following run, and 0 runs the task back to back). A long task delays the others; nothing runs
// twice to catch up. Event tasks are served by their own worker threads, which run the task
// whenever its event is set. Every callback gets the scheduler's own stop event. A task that throws
// is logged on the critical channel as "Error running task {name}: {text}" and keeps its place.
// Ownership: owns the tasks and their threads (joined by Stop and the destructor); borrows the
// clock and the events of event tasks, which must outlive the threads. Threads: tasks are
// registered on one thread before Start (nothing guards the lists); Start, Stop and the destructor
// belong to the owner; after Start only the "PeriodicTasks" thread touches the periodic tasks.
class TaskScheduler {
 public:
  // The process's clock (CurrentClock when it is made) and the client settings.
  TaskScheduler();
  // A scheduler on the given clock's monotonic time, reading intervals through the given reader
  // (tests).
  explicit TaskScheduler(Clock& clock,
                         IntervalSettingReader readInterval = &ReadClientSettingInterval);
  // Stops the threads, then frees the tasks.
  ~TaskScheduler();
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // Starts a periodic task whose interval is the client setting (kind 2) of the application,
  // module and variable.
  PeriodicTaskBuilder AddPeriodicTask(UText<UTF8> application, UText<UTF8> module,
                                      UText<UTF8> variable);
  // Starts an event task run while the event is set.
  EventTaskBuilder AddEventTask(const Event& event);

  // Clears the stop event, starts each event task's workers in registration order, then the
  // "PeriodicTasks" thread when there is a periodic task. A thread that cannot start raises
  // WindowsPlatform::ThreadError.
  void Start();
  // Sets the stop event and joins every thread; a task that is running is waited for. The event
  // stays set until the next Start.
  void Stop();

  // Calls the callback with the stop event; an exception (an empty callback included) is logged
  // with the task's name and swallowed.
  void RunTask(const TaskCallback& callback, UText<UTF8> name);

  // The scheduler's threads, for tests.
  std::size_t ThreadCountForTest() const noexcept { return threads_.Count(); }

 private:
  friend class PeriodicTaskBuilder;
  friend class EventTaskBuilder;

  void CommitPeriodicTask(PeriodicTask task);
  void CommitEventTask(EventTask task);
  void RunEventTask(const EventTask& task, std::uint32_t index);
  void RunPeriodicTasks();

  Clock& clock_;
  IntervalSettingReader readInterval_;
  std::vector<EventTask> eventTasks_;
  // A heap with the earliest next run time on top.
  std::vector<PeriodicTask> periodicTasks_;
  Event stop_;
  ThreadGroup threads_;
};
