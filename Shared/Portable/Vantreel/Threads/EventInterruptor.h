#pragma once
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"

// An Interruptor bound to an Event (usually the process-wide stop event): every check polls the
// event and raises StopRequest while it is set, so every check after a Set raises again. The event
// is borrowed and must outlive the interruptor. Threads: as Interruptor; the event may be set from
// any thread.
class EventInterruptor : public Interruptor {
 public:
  explicit EventInterruptor(const Event& event) noexcept : event_(event) {}
  // A poll of the event (no waiting); a failing poll raises Windows::Error.
  void CheckForStop() override;

 private:
  const Event& event_;
};
