/*
 * Computes when the next attempt is due from the times of the last attempt and the last success.
 * Each reported outcome moves those times and picks a new due time, with random bits from
 * libcrypto or, when that fails, from a generator of the thread. Outcomes should be reported in
 * time order, since one older than the last attempt does not reschedule.
 */
#include "Shared/Portable/Vantreel/Platform/RetrySchedule.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <random>

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

namespace {

class LibcryptoBits : public RandomBitsSource {
 public:
  bool Read(std::uint32_t& bits) noexcept override {
    char bytes[4];
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes), sizeof bytes) != 1) {
      // Empties the thread's libcrypto error queue, so that a later libcrypto or TLS call does not
      // report this failure as its own.
      ERR_clear_error();
      return false;
    }
    ReadLittleEndian32(ConstByteRange(bytes, bytes + sizeof bytes), bits);
    return true;
  }
};

std::uint32_t FallbackBits() {
  // One generator for each thread, so drawing needs no lock; the clock value is split in two
  // because seed_seq keeps 32 bits of each element.
  thread_local std::mt19937 generator = [] {
    const std::uint64_t now = static_cast<std::uint64_t>(MonotonicMicroseconds());
    std::seed_seq seed{static_cast<std::uint32_t>(now), static_cast<std::uint32_t>(now >> 32),
                       CurrentThreadId()};
    return std::mt19937(seed);
  }();
  return static_cast<std::uint32_t>(generator());
}

}  // namespace

RandomBitsSource& LibcryptoRandomBits() noexcept {
  static LibcryptoBits bits;
  return bits;
}

std::int64_t RandomPortion(std::int64_t duration, RandomBitsSource& source) {
  std::uint32_t bits = 0;
  if (!source.Read(bits)) {
    bits = FallbackBits();
  }
  // The divisor is 2^32, so the fraction stays below 1: bits of 2147483648 give 0.5, and a
  // duration of 1000 gives 500.
  const double fraction = static_cast<double>(bits) / 4294967296.0;
  return static_cast<std::int64_t>(static_cast<double>(duration) * fraction);
}

// nextAttempt_ must stay the last member declared: its initializer calls IsFailing() and
// FirstDelay(), which read the members before it.
RetrySchedule::RetrySchedule(std::int64_t minimumDelay, std::int64_t maximumDelay,
                             std::int64_t interval, Time lastAttempt, Time lastSuccess,
                             RandomBitsSource& randomBits)
    : minimumDelay_(minimumDelay),
      maximumDelay_(maximumDelay),
      interval_(interval),
      randomBits_(&randomBits),
      lastAttempt_(lastAttempt),
      lastSuccess_(lastSuccess),
      nextAttempt_(IsFailing()
                       ? lastAttempt + FirstDelay()
                       : lastSuccess + interval - RandomPortion(interval / 16, randomBits)) {}

void RetrySchedule::OnSuccess(Time t) {
  if (t > lastSuccess_) {
    lastSuccess_ = t;
  }
  // A late report of an older success may still move lastSuccess_ and so end a failing streak, but
  // it leaves the planned attempt alone.
  if (t < lastAttempt_) {
    return;
  }
  lastAttempt_ = t;
  nextAttempt_ = lastSuccess_ + interval_ - RandomPortion(interval_ / 16, *randomBits_);
}

void RetrySchedule::OnFailure(Time t) {
  if (t < lastAttempt_) {
    return;
  }
  // Must come before lastAttempt_ is changed, because both the streak test and the elapsed time
  // need the previous attempt.
  const std::int64_t delay = IsFailing() ? GrowDelay(t - lastAttempt_) : FirstDelay();
  nextAttempt_ = t + delay;
  lastAttempt_ = t;
}

void RetrySchedule::NotBefore(Time t) {
  if (nextAttempt_ < t) {
    nextAttempt_ = t + RandomPortion(minimumDelay_, *randomBits_);
  }
}

std::int64_t RetrySchedule::FirstDelay() const {
  // With a minimum of 100 and a maximum of 120 the span is cut from 50 to 20, so the delay is 100
  // to 119.
  std::int64_t span = minimumDelay_ / 2;
  if (span > maximumDelay_ - minimumDelay_) {
    span = maximumDelay_ - minimumDelay_;
  }
  return minimumDelay_ + RandomPortion(span, *randomBits_);
}

std::int64_t RetrySchedule::GrowDelay(std::int64_t elapsed) const {
  // An elapsed time of 100 gives 125 and 175, so a delay of 125 to 174 within the limits. With a
  // minimum of 200 both ends become 200 and the delay is exactly that.
  std::int64_t low = elapsed + elapsed / 4;
  std::int64_t high = low + elapsed / 2;
  if (low < minimumDelay_) {
    low = minimumDelay_;
    if (high < minimumDelay_) {
      high = minimumDelay_;
    }
  }
  if (high > maximumDelay_) {
    high = maximumDelay_;
    if (low > maximumDelay_) {
      low = maximumDelay_;
    }
  }
  return low + RandomPortion(high - low, *randomBits_);
}
