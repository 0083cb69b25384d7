/*
 * Keeps an event as one descriptor for the object's whole life and passes it to the checked wait
 * functions. The waits turn microseconds into milliseconds first, then compare the answer with
 * kWaitObject0, to which WaitAny adds the event's place in its array.
 */
#include "Shared/Portable/Vantreel/Threads/Event.h"

#include "Shared/Portable/Vantreel/Threads/WaitFunctions.h"

// Release hands the new descriptor over to descriptor_, which closes it in the end.
Event::Event() : descriptor_(CreateEventChecked(true, false).Release()) {}

void Event::Set() { SetEventChecked(descriptor_.Get()); }

void Event::Reset() { ResetEventChecked(descriptor_.Get()); }

bool Event::Wait(std::int64_t timeoutMicroseconds) const {
  return WaitForObjectChecked(descriptor_.Get(), TimeoutToMilliseconds(timeoutMicroseconds)) ==
         kWaitObject0;
}

const Event* Event::WaitAny(const Event& first, const Event& second,
                            std::int64_t timeoutMicroseconds) {
  const int descriptors[2] = {first.descriptor_.Get(), second.descriptor_.Get()};
  switch (WaitForObjectsChecked(descriptors, TimeoutToMilliseconds(timeoutMicroseconds))) {
    case kWaitObject0:
      return &first;
    case kWaitObject0 + 1:
      return &second;
    default:
      return nullptr;
  }
}
