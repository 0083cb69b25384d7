#pragma once
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Threads/ReferenceCounterPL.h"

// A shareable holder of an entered Mutex: copies share one count, and the Mutex is left when the
// last copy goes. An operation takes one at its start and hands copies to its helpers. Threads: all
// copies stay on the thread that entered the Mutex.
class CriticalSectionHold {
 public:
  // Blocks until the Mutex is entered.
  explicit CriticalSectionHold(Mutex& mutex) : mutex_(&mutex) { mutex.Enter(); }
  CriticalSectionHold(const CriticalSectionHold& other) = default;
  CriticalSectionHold& operator=(const CriticalSectionHold&) = delete;
  // Leaves the Mutex when this is the last copy.
  ~CriticalSectionHold() {
    if (holders_.IsUnique()) {
      mutex_->Leave();
    }
  }

 private:
  Mutex* mutex_;
  ReferenceCounterPL holders_;
};
