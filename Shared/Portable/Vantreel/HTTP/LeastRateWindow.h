#pragma once
#include <cstdint>

// The least rate of every exchange of the relay, as client and as server: a kilobyte a second.
inline constexpr std::uint64_t kLeastBytesPerSecond = 1024;
// The window in which the server judges its clients (answers they take, bodies they send).
inline constexpr std::int64_t kServerLeastRateWindow = 10'000'000;
// The least rate of a request's body as the server reads it, judged from the end of its first
// window (its grace) on: twice the exchanges' own, so that a client that holds a connection place
// and a request thread with a body pays for them, and a body that trickles just above
// kLeastBytesPerSecond ends within a window instead of lasting as long as its declared length.
inline constexpr std::uint64_t kBodyLeastBytesPerSecond = 2 * kLeastBytesPerSecond;
// The most that a client's answers carry over of what it took beyond the least rate. A reader's
// kernel acknowledges what its receive buffer takes; after a fast start has filled that buffer
// past its advertised room (a socket's buffer holds more than the bytes it counts), the kernel
// opens its window again only once the application has drained a good part of it, which a reader
// just above the least rate takes a minute for: the surplus of the fast start pays for those
// windows. Bounded, so that bytes taken long ago buy no hold of more than some minutes.
inline constexpr std::uint64_t kServerAnswerCreditBytes = 256 * 1024;
// The same for a request's body as the client sees the server take it: the server's kernel
// acknowledges it in the same bursts, minutes apart for a server that reads just above the least
// rate.
inline constexpr std::uint64_t kRequestBodyCreditBytes = kServerAnswerCreditBytes;

// One least rate, judged window by window: in every window of `window` microseconds that counts,
// the other side of an exchange must move at least `bytesPerSecond` for each second of it, or the
// exchange fell below its least rate. The time that counts is what the caller gives Count: the time
// one side spends waiting for the other (for room to write, for bytes to read); time of its own (a
// throttle's hold, a handler's work) it does not give. What the other side moved is a count the
// caller reads from its connection and that only grows: the bytes the peer acknowledged of what was
// written (a socket's count, so that what the kernel's buffers still hold is not taken for taken),
// or the bytes read from it. The window keeps the count at its beginning and judges the difference
// once it is over, so bytes moved while no time counted count too. With a credit, what the other
// side moved beyond a window's need is carried into the windows after it, up to `mostCredit`
// bytes, and a window falls short only when its bytes and the credit together miss the need
// (which the credit then pays); without one, each window stands on its own.
// Threads: one at a time.
class LeastRateWindow {
 public:
  LeastRateWindow(std::uint64_t bytesPerSecond, std::int64_t window,
                  std::uint64_t mostCredit = 0) noexcept
      : bytesPerSecond_(bytesPerSecond), window_(window), mostCredit_(mostCredit) {}

  // Begins a window, nothing waited yet, at the other side's count; the credit stays.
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
  // moved at least Needed() in the window (with the credit), which then begins anew at `moved`;
  // false when it fell short, and the window stays over, so that a later look judges it again at
  // once.
  bool Judge(std::uint64_t moved) noexcept;
  // The bytes a whole window needs.
  std::uint64_t Needed() const noexcept;
  // What the other side moved since the window began, by its count now.
  std::uint64_t MovedSince(std::uint64_t moved) const noexcept {
    return moved > begin_ ? moved - begin_ : 0;
  }
  std::uint64_t BytesPerSecond() const noexcept { return bytesPerSecond_; }
  std::int64_t Window() const noexcept { return window_; }
  // What the other side has in hand from earlier windows.
  std::uint64_t Credit() const noexcept { return credit_; }
  // From here on carries over at most `mostCredit` bytes, and keeps no more in hand now (0: each
  // window stands on its own again).
  void LimitCredit(std::uint64_t mostCredit) noexcept {
    mostCredit_ = mostCredit;
    credit_ = credit_ < mostCredit ? credit_ : mostCredit;
  }

 private:
  std::uint64_t bytesPerSecond_;
  std::int64_t window_;
  std::uint64_t mostCredit_;
  std::uint64_t credit_ = 0;
  std::uint64_t begin_ = 0;
  std::int64_t waited_ = 0;
};
