#pragma once

// The stop check that long operations (transfers, gathers, downloads, copies through the pipeline)
// call at every step. Once a stop has been asked for, CheckForStop raises StopRequest (Errors.h),
// which unwinds the operation to the loop that owns it. This base never interrupts: pass it where
// an operation must not be stopped. Ownership: borrowed by the operations it is handed to, so it
// must outlive the work. Threads: checked on the working thread; the stop is asked for on another.
class Interruptor {
 public:
  virtual ~Interruptor();
  // Returns when no stop is asked for; raises StopRequest otherwise. Allocates nothing unless it
  // raises.
  virtual void CheckForStop();
};
