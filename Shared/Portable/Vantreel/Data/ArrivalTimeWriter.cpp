/*
 * Sends each accepted arrival to the target as a single Write and buffers nothing between calls.
 */
#include "Shared/Portable/Vantreel/Data/ArrivalTimeWriter.h"

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"

void ArrivalTimeWriter::Begin() {
  expectedOffset_ = 0;
  target_->Begin();
  const char start = 0;
  target_->Write(&start, &start + 1);
}

void ArrivalTimeWriter::Arrival(std::uint64_t offset, std::uint64_t length, std::uint32_t time,
                                std::uint32_t /*wrapCount*/) {
  // After pieces covering bytes 0 to 99, only offset 100 passes; a dropped arrival leaves the
  // expected offset at 100.
  if (offset != expectedOffset_) {
    return;
  }
  char record[8];
  const MutableByteRange rest =
      WriteBigEndian32(MutableByteRange(record, record + 8), static_cast<std::uint32_t>(length));
  WriteBigEndian32(rest, time);
  target_->Write(record, record + 8);
  expectedOffset_ += length;
}
