#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

#include <unistd.h>

#include <cerrno>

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
  // Linux releases the descriptor even when close reports an error; retrying could close a
  // descriptor that another thread has just opened.
  return close(descriptor) == 0 ? 0 : static_cast<std::uint32_t>(errno);
}
