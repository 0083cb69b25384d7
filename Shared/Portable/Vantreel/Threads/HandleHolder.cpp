#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

#include <unistd.h>

#include <mutex>
#include <unordered_set>

namespace {

struct AutoResetEvents {
  std::mutex mutex;
  std::unordered_set<int> descriptors;
};

// Never destroyed: descriptors may be closed while the process exits.
AutoResetEvents& TheAutoResetEvents() {
  static AutoResetEvents* events = new AutoResetEvents;
  return *events;
}

}  // namespace

HandleHolder& HandleHolder::operator=(HandleHolder&& other) noexcept {
  if (this != &other) {
    Reset(other.Release());
  }
  return *this;
}

void HandleHolder::Reset(int descriptor) noexcept {
  if (descriptor_ != descriptor) {
    CloseDescriptor(descriptor_);
  }
  descriptor_ = descriptor;
}

void CloseDescriptor(int descriptor) noexcept {
  if (descriptor < 0) {
    return;
  }
  {
    AutoResetEvents& events = TheAutoResetEvents();
    const std::lock_guard<std::mutex> lock(events.mutex);
    events.descriptors.erase(descriptor);
  }
  // Linux releases the descriptor even when close reports an error; retrying could close a
  // descriptor that another thread has just opened.
  close(descriptor);
}

void MarkAutoResetEvent(int descriptor) {
  AutoResetEvents& events = TheAutoResetEvents();
  const std::lock_guard<std::mutex> lock(events.mutex);
  events.descriptors.insert(descriptor);
}

bool IsAutoResetEvent(int descriptor) {
  AutoResetEvents& events = TheAutoResetEvents();
  const std::lock_guard<std::mutex> lock(events.mutex);
  return events.descriptors.count(descriptor) != 0;
}
