/*
 * Times runs as differences of two monotonic readings and adds them to a total, which a Start
 * after a Stop keeps and Reset clears.
 */
#include "Shared/Portable/Vantreel/Time/Stopwatch.h"

#include "Shared/Portable/Vantreel/Time/Clocks.h"

void Stopwatch::Reset() noexcept {
  elapsed_ = 0;
  running_ = false;
}

void Stopwatch::Start() {
  running_ = true;
  start_ = MonotonicMicroseconds();
}

void Stopwatch::Stop() {
  elapsed_ += MonotonicMicroseconds() - start_;
  running_ = false;
}

std::int64_t Stopwatch::Elapsed() const {
  return running_ ? elapsed_ + (MonotonicMicroseconds() - start_) : elapsed_;
}
