#pragma once
#include <cstdint>

// A pair of debts in microseconds that one write costs a TimeDebtDataThrottle: the short debt is
// paid back by the passing of time before the next write; the long debt decays with a half-life
// and delays only a dynamic throttle. A negative value is time given back.
struct TimeDebts {
  std::int64_t shortDebt = 0;
  std::int64_t longDebt = 0;

  TimeDebts& operator+=(const TimeDebts& other) noexcept;
  friend bool operator==(const TimeDebts&, const TimeDebts&) = default;
};

// What a TimeDebtDataThrottle charges for each write. This base charges 20,000 us of short debt
// and no long debt per write, whatever was written; the relay's senders use DynamicThrottlePolicy.
// Order of calls: Start once, OnSent after every write attempt, Finish once. Times are the
// caller's monotonic readings. Threads: the service thread only.
class TimeDebtPolicy {
 public:
  virtual ~TimeDebtPolicy() = default;
  virtual void Start(std::uint64_t /*now*/) {}
  // The debts of a write at `now` that took `sent` of `offered` bytes.
  virtual TimeDebts OnSent(std::uint64_t now, std::uint32_t sent, std::uint32_t offered);
  virtual void Finish() {}
};
