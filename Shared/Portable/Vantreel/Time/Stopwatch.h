#pragma once
#include <cstdint>

// An accumulating timer on the monotonic clock (MonotonicMicroseconds, Clocks.h): the time of every
// finished run plus the running part of the current one. Threads: one owner; not locked.
class Stopwatch {
 public:
  // Nothing elapsed, not running.
  Stopwatch() noexcept = default;

  // Nothing elapsed, not running.
  void Reset() noexcept;
  // Starts a run now; a start while running drops the span since the earlier start.
  void Start();
  // Adds the current run to the elapsed time and stops. Only after Start.
  void Stop();
  // Microseconds of the finished runs, plus the current run while running.
  std::int64_t Elapsed() const;

 private:
  std::int64_t elapsed_ = 0;
  std::int64_t start_ = 0;
  bool running_ = false;
};
