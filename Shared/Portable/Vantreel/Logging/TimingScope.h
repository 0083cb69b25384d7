#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Stopwatch.h"

// A block-scoped guard that logs "Entering {name}" on the timing channel when the block starts
// and "Exiting {name} ({ms} ms)" when it ends (elapsed microseconds / 1000, truncated), and indents
// every line the thread logs in between by two more blanks. Both lines stand at the scope's own
// indentation. The indentation applies even while timing is off, and an exception that unwinds
// through the scope still ends it. Threads: lives on the thread that made it.
class TimingScope {
 public:
  explicit TimingScope(UText<UTF8> name);
  ~TimingScope();
  TimingScope(const TimingScope&) = delete;
  TimingScope& operator=(const TimingScope&) = delete;

 private:
  CopiedUString<UTF8> name_;
  Stopwatch stopwatch_;
};
