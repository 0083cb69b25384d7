#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/Server/DataThrottle.h"
#include "Shared/Portable/Vantreel/HTTP/Server/TimeDebtPolicy.h"

// The throttle of every response sender: its policy charges each write a debt in microseconds, the
// passing of time pays it back, and what is still owed is the wait before the next write. Two
// debts: the short one is the plain wait and is held at the short ceiling; the long one (held at
// the long ceiling, (1 - 1/x) * T / ln 2 for the constructor's x and half-life T) decays with the
// half-life T and delays only while the throttle is dynamic. Time not needed by the short debt
// pays the long one; neither ever becomes a credit, so an idle period never lets a burst through.
// The size of a write (the chunk) starts at the minimum chunk and doubles after 20 full chunks in
// a row that left no wait of the minimum delay, up to the maximum chunk; 20 writes that stop at
// the same size below the allowance show a socket that takes no more, and halve the chunk, which
// then never grows past that size again in the transfer. A write that did not take everything is
// tried again no sooner than the minimum delay later. A minimum rate, when set, caps the wait
// after a whole allowance at the time the bytes take at that rate.
// Ownership: borrows the policy, which must outlive the throttle. Threads: the service thread.
class TimeDebtDataThrottle : public DataThrottle {
 public:
  TimeDebtDataThrottle(double x, std::uint64_t halfLife, std::uint32_t minimumChunk,
                       std::uint32_t maximumChunk, std::uint64_t minimumDelay,
                       std::uint64_t shortDebtCeiling, TimeDebtPolicy& policy);

  // Debts, counts and chunk to their start, the allowance one minimum chunk, the next send time
  // `now`; then the policy's Start.
  void Start(std::uint64_t now) override;
  std::uint64_t NextSendTime() const override { return nextSendTime_; }
  std::uint32_t Allowance() const override { return allowance_; }
  // Pays the debts with the time since the last write, adds the policy's charges, adapts the
  // chunk and schedules the next write.
  void OnSent(std::uint64_t now, std::uint32_t sent, std::uint32_t offered) override;
  // The policy's Finish.
  void Finish() override { policy_->Finish(); }

  // Adds the debts, then: a negative short debt goes to the long one and becomes 0, each debt is
  // cut at its ceiling, and a negative long debt becomes 0.
  void AddDebt(std::int64_t shortDebt, std::int64_t longDebt) noexcept;
  // The wait the debts impose: the short debt; when dynamic, the time t in which the decaying long
  // debt is paid together with the short one (t = A + B - B * 2^(-t/T)), found by iteration to
  // within 10 us and never more than A + B.
  std::uint64_t Delay() const noexcept;

  // Set anew by the sender in every cycle (ThrottledDataWriter::ApplyRates).
  void SetDynamic(bool dynamic) noexcept { dynamic_ = dynamic; }
  // Bytes per microsecond; 0: none.
  void SetMinimumRate(double bytesPerMicrosecond) noexcept { minimumRate_ = bytesPerMicrosecond; }

  std::int64_t ShortDebt() const noexcept { return shortDebt_; }
  std::int64_t LongDebt() const noexcept { return longDebt_; }
  std::uint64_t LongDebtCeiling() const noexcept { return longDebtCeiling_; }
  std::uint32_t Chunk() const noexcept { return chunk_; }

 private:
  double decay_;
  std::uint64_t longDebtCeiling_;
  std::uint32_t minimumChunk_;
  std::uint32_t maximumChunk_;
  std::uint64_t minimumDelay_;
  std::uint64_t shortDebtCeiling_;
  double minimumRate_ = 0.0;
  bool dynamic_ = true;
  TimeDebtPolicy* policy_;
  std::int64_t shortDebt_ = 0;
  std::int64_t longDebt_ = 0;
  std::uint32_t chunk_ = 0;
  std::uint64_t lastTime_ = 0;
  std::uint64_t nextSendTime_ = 0;
  std::uint32_t allowance_ = 0;
  std::uint32_t largestWrite_ = 0;
  std::uint32_t shortWriteCount_ = 0;
  std::uint32_t fullChunkCount_ = 0;
};
