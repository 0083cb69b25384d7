#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Time/Time.h"

// Where RandomPortion takes its 32 random bits.
class RandomBitsSource {
 public:
  virtual ~RandomBitsSource() = default;
  // Fills `bits`; false when the source failed.
  virtual bool Read(std::uint32_t& bits) noexcept = 0;
};

// libcrypto's generator (RAND_bytes), one for the process; any thread.
RandomBitsSource& LibcryptoRandomBits() noexcept;

// When the report forwarder may try its parent next. After a success it waits one interval less a
// little random jitter; after a first failure a random time a bit above the minimum delay; in a
// streak of failures a random time that grows with the time since the previous failed attempt,
// between the minimum and the maximum. The randomness spreads the attempts of many relays that
// fail and recover together. Times are Time values and durations microseconds. A clock that goes
// back (a time before the last attempt) changes no attempt time. The jitter's bits come from the
// source given (libcrypto's unless a test gives fixed ones), which must outlive the schedule.
// Threads: a schedule belongs to its forwarder thread; RandomPortion may run on any thread.
class RetrySchedule {
 public:
  // In a failing streak (last success before last attempt) the next attempt is the last attempt
  // plus FirstDelay(); otherwise the last success plus the interval less RandomPortion(interval /
  // 16).
  RetrySchedule(std::int64_t minimumDelay, std::int64_t maximumDelay, std::int64_t interval,
                Time lastAttempt, Time lastSuccess,
                RandomBitsSource& randomBits = LibcryptoRandomBits());

  // A successful attempt at t: the last success becomes t when later; unless t lies before the
  // last attempt, the last attempt becomes t and the next attempt last success + interval -
  // RandomPortion(interval / 16), in (t + 15/16 interval, t + interval].
  void OnSuccess(Time t);
  // A failed attempt at t (nothing when t lies before the last attempt): the next attempt is t plus
  // GrowDelay(t - last attempt) within a failing streak, else plus FirstDelay(); the last attempt
  // becomes t.
  void OnFailure(Time t);
  // Moves an overdue next attempt (before t) to t + RandomPortion(minimum delay); the forwarder
  // calls it with the current time before each wait.
  void NotBefore(Time t);

  Time NextAttempt() const noexcept { return nextAttempt_; }
  Time LastAttempt() const noexcept { return lastAttempt_; }
  Time LastSuccess() const noexcept { return lastSuccess_; }
  bool IsFailing() const noexcept { return lastSuccess_ < lastAttempt_; }

  // minimum + RandomPortion(span), span = minimum / 2 but at most maximum - minimum.
  std::int64_t FirstDelay() const;
  // For the time e since the previous failure: low = e + e / 4 and high = low + e / 2, both
  // raised to at least the minimum and then cut to at most the maximum; low + RandomPortion(high -
  // low).
  std::int64_t GrowDelay(std::int64_t elapsed) const;

 private:
  std::int64_t minimumDelay_;
  std::int64_t maximumDelay_;
  std::int64_t interval_;
  RandomBitsSource* randomBits_;
  Time lastAttempt_;
  Time lastSuccess_;
  Time nextAttempt_;
};

// A random part of a duration, in [0, duration) (0 for 0 and 1): the duration times 32 random bits
// of the source read as a fraction of 2^32, truncated toward zero. When the source fails, the bits
// come from a generator of the calling thread seeded once from the monotonic clock and the thread
// id, so that relays and threads still differ. Never fails.
std::int64_t RandomPortion(std::int64_t duration,
                           RandomBitsSource& source = LibcryptoRandomBits());
