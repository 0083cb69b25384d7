#pragma once
#include <cstdint>

class UsageDB;

// The usage of one EDR thread between two hand-overs to the usage database: live tunnels (never
// reset), tunnels begun, and the bytes received from clients (upstream) and from endpoints
// (downstream) by the tunnels that ended. Time: whole seconds of CurrentClock()'s wall time.
// Ownership: borrows the database. Threads: the EDR thread's own.
class EDRUsageCounters {
 public:
  // The last flush is now.
  EDRUsageCounters(UsageDB& usage, std::uint32_t thread);

  void TunnelBegun() noexcept;
  // Live tunnels - 1 (not below 0) and the tunnel's bytes added.
  void TunnelEnded(std::uint64_t bytesUpstream, std::uint64_t bytesDownstream) noexcept;
  // When 30 or more seconds passed since the last flush (as an unsigned difference, so a clock
  // that went back flushes too): Flush.
  void FlushIfDue();
  // UsageDB::Add with the thread's index and the counts; the period counts start again at 0.
  void Flush();

  std::uint64_t Active() const noexcept { return active_; }

 private:
  UsageDB& usage_;
  const std::uint32_t thread_;
  std::uint64_t active_ = 0;
  std::uint64_t begun_ = 0;
  std::uint64_t upstream_ = 0;
  std::uint64_t downstream_ = 0;
  std::uint64_t lastFlush_;
};
