#pragma once

// Told how far a long transfer has come, as a fraction (0.0 at the start, 1.0 when the expected
// total arrived). The base ignores every call; its shared instance stands in wherever nobody
// watches the progress. Threads: called on the thread that drives the transfer; the shared
// instance has no state and may be used by all threads at once.
class ProgressReceiver {
 public:
  virtual ~ProgressReceiver() = default;
  virtual void Progress(double /*fraction*/) {}

  // The process-wide instance of the base, made on first use.
  static ProgressReceiver& Instance();
};
