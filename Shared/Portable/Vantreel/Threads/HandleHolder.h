#pragma once
#include <cstdint>

// The sole owner of one file descriptor (an event, a change watcher, a socket, a pipe end): it
// closes the descriptor when destroyed. -1 is empty. Moved, never copied. Closing takes no lock and
// consults no table: what a descriptor is travels with whoever holds it (WaitObject). Threads: one
// owner; the descriptor itself may be waited on from any thread while the holder lives.
class HandleHolder {
 public:
  HandleHolder() noexcept = default;
  explicit HandleHolder(int descriptor) noexcept : descriptor_(descriptor) {}
  HandleHolder(HandleHolder&& other) noexcept : descriptor_(other.Release()) {}
  // Closes what this holder held, then takes over the other's descriptor.
  HandleHolder& operator=(HandleHolder&& other) noexcept;
  HandleHolder(const HandleHolder&) = delete;
  HandleHolder& operator=(const HandleHolder&) = delete;
  ~HandleHolder() { Reset(); }

  int Get() const noexcept { return descriptor_; }
  bool IsEmpty() const noexcept { return descriptor_ < 0; }
  // Gives up ownership without closing; the holder is empty afterwards.
  int Release() noexcept {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }
  // Closes the held descriptor (when any), ignoring close's failure, and holds the new one.
  void Reset(int descriptor = -1) noexcept;
  // Closes the held descriptor and answers close's failure (0 or errno), for a writer that must
  // know whether its last bytes reached the file. The holder is empty afterwards either way: Linux
  // has released the descriptor, so it is never closed again. 0 for an empty holder.
  std::uint32_t Close() noexcept;

 private:
  int descriptor_ = -1;
};
