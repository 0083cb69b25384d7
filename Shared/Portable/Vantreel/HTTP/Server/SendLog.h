#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// One write of a dynamically throttled answer: where it starts in the answer (the bytes sent
// before it), how many bytes it took, and when (microseconds since the policy's start).
struct SendRecord {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint64_t sendTime = 0;

  friend bool operator==(const SendRecord&, const SendRecord&) = default;
};

// The recent writes of one answer, oldest first, at most kCapacity of them: pushing onto a full
// log drops the oldest. Reports of arrival look their write up here; records they have passed are
// dropped. Threads: the service thread.
class SendLog {
 public:
  static constexpr std::size_t kCapacity = 1024;

  void Push(const SendRecord& record);
  // The record that holds the whole range [offset, offset + length). Records that end at or before
  // `offset` are dropped first (they are acknowledged), unless `offset` is at or past the end of
  // the newest record, which finds nothing and drops nothing. None when the oldest remaining
  // record does not hold the whole range (it spans two records).
  std::optional<SendRecord> Find(std::uint64_t offset, std::uint64_t length);
  void Clear() noexcept {
    records_.clear();
    first_ = 0;
  }
  std::size_t Size() const noexcept { return records_.size() - first_; }

 private:
  // Drops the oldest record.
  void PopFront();

  // The records from first_ on (a log that was never pushed to holds no storage: every answer has
  // one, few are throttled dynamically); the dropped ones before it are erased once they are half.
  std::vector<SendRecord> records_;
  std::size_t first_ = 0;
};
