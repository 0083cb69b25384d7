/*
 * Decodes a byte stream, cut anywhere into writes, into arrival records: one version byte, then
 * 8-byte records of big-endian count and stamp. Begin must precede each stream, as it clears the
 * state carried between writes.
 */
#include "Shared/Portable/Vantreel/Data/ArrivalTimeMaker.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kRecordBytes = 8;

std::uint32_t BigEndian32(const unsigned char* bytes) noexcept {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace

void ArrivalTimeMaker::Begin() {
  offset_ = 0;
  lastStamp_ = 0;
  wrapCount_ = 0;
  staged_ = 0;
  haveVersion_ = false;
  version_ = 0;
  receiver_->Begin();
}

void ArrivalTimeMaker::Write(const char* begin, const char* end) {
  const auto* next = reinterpret_cast<const unsigned char*>(begin);
  const auto* last = reinterpret_cast<const unsigned char*>(end);
  if (next < last && !haveVersion_) {
    haveVersion_ = true;
    version_ = *next++;
  }
  // Any version but 0 makes the rest of the stream ignored until the next Begin.
  if (version_ != 0) {
    return;
  }
  // Completes a record split across writes: with 3 bytes staged, up to 5 more are taken.
  if (staged_ != 0) {
    const std::size_t take =
        std::min(kRecordBytes - staged_, static_cast<std::size_t>(last - next));
    if (take != 0) {
      std::memcpy(staging_ + staged_, next, take);
    }
    staged_ += take;
    next += take;
    if (staged_ < kRecordBytes) {
      return;
    }
    staged_ = 0;
    TakeRecord(staging_);
  }
  while (static_cast<std::size_t>(last - next) >= kRecordBytes) {
    TakeRecord(next);
    next += kRecordBytes;
  }
  staged_ = static_cast<std::size_t>(last - next);
  if (staged_ != 0) {
    std::memcpy(staging_, next, staged_);
  }
}

void ArrivalTimeMaker::TakeRecord(const unsigned char* record) {
  const std::uint32_t count = BigEndian32(record);
  const std::uint32_t stamp = BigEndian32(record + 4);
  // A smaller stamp counts as a wrap of the 32-bit value; an equal one does not.
  if (stamp < lastStamp_) {
    ++wrapCount_;
  }
  lastStamp_ = stamp;
  // Reports the offset before this record: counts 10 and 5 give offsets 0 and 10.
  const std::uint64_t offset = offset_;
  offset_ += count;
  receiver_->Arrival(offset, count, stamp, wrapCount_);
}
