#pragma once
#include <cstdint>

// The least rate of every exchange of the relay, as client and as server: a kilobyte a second.
inline constexpr std::uint64_t kLeastBytesPerSecond = 1024;
// The window in which the server judges its clients (answers they take, bodies they send).
inline constexpr std::int64_t kServerLeastRateWindow = 10'000'000;

// One least rate, judged window by window: in every window of `window` microseconds that counts,
// the other side of an exchange must move at least `bytesPerSecond` for each second of it, or the
// exchange fell below its least rate. The time that counts is what the caller gives Count: the time
// one side spends waiting for the other (for room to write, for bytes to read); time of its own (a
// throttle's hold, a handler's work) it does not give. What the other side moved is a count the
// caller reads from its connection and that only grows: the bytes the peer acknowledged of what was
// written (a socket's count, so that what the kernel's buffers still hold is not taken for taken),
// or the bytes read from it. The window keeps the count at its beginning and judges the difference
// once it is over, so bytes moved while no time counted count too.
// Threads: one at a time.
class LeastRateWindow {
 public:
  LeastRateWindow(std::uint64_t bytesPerSecond, std::int64_t window) noexcept
      : bytesPerSecond_(bytesPerSecond), window_(window) {}

  // Begins a window, nothing waited yet, at the other side's count.
  void Begin(std::uint64_t moved) noexcept {
    begin_ = moved;
    waited_ = 0;
  }
  // Counts time spent waiting for the other side against the window; a negative time is none.
  void Count(std::int64_t microseconds) noexcept;
  // The waiting left before the window is over; 0 once it is.
  std::int64_t Left() const noexcept { return window_ - waited_; }
  bool IsOver() const noexcept { return waited_ >= window_; }
  // True while the window is not over. Once it is, with the other side's count now: true when it
  // moved at least Needed() in the window, which then begins anew at `moved`; false when it fell
  // short, and the window stays over, so that a later look judges it again at once.
  bool Judge(std::uint64_t moved) noexcept;
  // The bytes a whole window needs.
  std::uint64_t Needed() const noexcept;
  // What the other side moved since the window began, by its count now.
  std::uint64_t MovedSince(std::uint64_t moved) const noexcept {
    return moved > begin_ ? moved - begin_ : 0;
  }
  std::uint64_t BytesPerSecond() const noexcept { return bytesPerSecond_; }
  std::int64_t Window() const noexcept { return window_; }

 private:
  std::uint64_t bytesPerSecond_;
  std::int64_t window_;
  std::uint64_t begin_ = 0;
  std::int64_t waited_ = 0;
};
