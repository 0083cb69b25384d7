#include "Shared/Portable/Vantreel/HTTP/Server/SendLog.h"

void SendLog::Push(const SendRecord& record) {
  if (records_.size() == kCapacity) {
    records_.pop_front();
  }
  records_.push_back(record);
}

std::optional<SendRecord> SendLog::Find(std::uint64_t offset, std::uint64_t length) {
  if (records_.empty() || offset >= records_.back().offset + records_.back().bytes) {
    return std::nullopt;
  }
  while (records_.front().offset + records_.front().bytes <= offset) {
    records_.pop_front();
  }
  const SendRecord& oldest = records_.front();
  // Both ends compared without adding to the report's offset, which the peer chose.
  if (oldest.offset <= offset && length <= oldest.offset + oldest.bytes - offset) {
    return oldest;
  }
  return std::nullopt;
}
