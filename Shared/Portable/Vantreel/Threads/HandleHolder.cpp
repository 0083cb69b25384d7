#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

#include <unistd.h>

#include <cerrno>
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

void Forget(int descriptor) {
  AutoResetEvents& events = TheAutoResetEvents();
  const std::lock_guard<std::mutex> lock(events.mutex);
  events.descriptors.erase(descriptor);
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
    Close();
  }
  descriptor_ = descriptor;
}

std::uint32_t HandleHolder::Close() noexcept {
  const int descriptor = Release();
  if (descriptor < 0) {
    return 0;
  }
  Forget(descriptor);
  // Linux releases the descriptor even when close reports an error; retrying could close a
  // descriptor that another thread has just opened.
  return close(descriptor) == 0 ? 0 : static_cast<std::uint32_t>(errno);
}

void CloseDescriptor(int descriptor) noexcept { HandleHolder(descriptor).Close(); }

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
