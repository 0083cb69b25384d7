#pragma once
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

// An Interruptor with a stop flag of its own, for an owner that stops its own transfers without
// the process-wide stop event (the download manager, the post-results forwarders). The flag starts
// clear; checks raise StopRequest while it is set. Threads: any thread may set, clear and read the
// flag (each takes the flag's lock); the owner must outlive every operation it is handed to.
class ThreadInterruptor : public Interruptor {
 public:
  void RequestStop();
  void ClearStop();
  bool IsStopRequested() const;
  void CheckForStop() override;

 private:
  MutexGuarded<bool> stopRequested_{false};
};
