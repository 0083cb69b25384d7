/*
 * Looks up the write that a report of arrival covers. Both pushing onto a full log and looking up
 * drop old records through PopFront, which mostly just advances first_.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/SendLog.h"

#include <iterator>

void SendLog::Push(const SendRecord& record) {
  if (Size() == kCapacity) {
    PopFront();
  }
  records_.push_back(record);
}

void SendLog::PopFront() {
  ++first_;
  // With 4 records the first drop erases nothing (2 < 4) and the second erases two and moves two,
  // so an erase never moves more records than it removes.
  if (2 * first_ >= records_.size()) {
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

std::optional<SendRecord> SendLog::Find(std::uint64_t offset, std::uint64_t length) {
  if (Size() == 0 || offset >= records_.back().offset + records_.back().bytes) {
    return std::nullopt;
  }
  while (records_[first_].offset + records_[first_].bytes <= offset) {
    PopFront();
  }
  const SendRecord oldest = records_[first_];
  // Both ends compared without adding to the report's offset, which the peer chose.
  if (oldest.offset <= offset && length <= oldest.offset + oldest.bytes - offset) {
    return oldest;
  }
  return std::nullopt;
}
