#pragma once
#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A DataReader over bytes in memory (a received body, a buffer of a binary format). Rewind goes
// back to the first byte, so the same bytes can be read any number of times. Ownership: borrows the
// bytes, which must outlive the reader. Threads: one at a time.
class ConstDataReader : public DataReader {
 public:
  ConstDataReader() noexcept = default;
  ConstDataReader(const char* begin, const char* end) noexcept
      : start_(begin), position_(begin), end_(end) {}
  explicit ConstDataReader(UText<UTF8> bytes) noexcept
      : ConstDataReader(bytes.begin(), bytes.end()) {}

  void Rewind() override { position_ = start_; }
  bool AtEnd() override { return !(end_ > position_); }
  // Raises NoMoreData, having copied nothing and consumed nothing, when fewer bytes remain than
  // the range asks for.
  DataReader& ReadExactly(char* begin, char* end) override;
  // Copies min(remaining, room) bytes.
  void ReadSome(MutableByteRange& range) override;

  // The bytes not yet read.
  UText<UTF8> Remaining() const noexcept { return UText<UTF8>(position_, end_); }

 private:
  const char* start_ = nullptr;
  const char* position_ = nullptr;
  const char* end_ = nullptr;
};
