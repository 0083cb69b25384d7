#pragma once

// The scheduler has no failure classes of its own. A thread that cannot start raises
// WindowsPlatform::ThreadError (Threads/Errors.h) from TaskScheduler::Start; a periodic task
// registered with a unit of 0 raises RequirementFailure; what a task throws is logged, never
// raised.
