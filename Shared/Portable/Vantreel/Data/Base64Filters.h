#pragma once
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/FixedBufferWriter.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/ByteVector.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Base64 with the standard alphabet "A-Z a-z 0-9 + /" and "=" padding. The encoder writes one line
// (no line breaks ever). The decoder never fails: every byte outside the alphabet ("=", CR, LF,
// blanks included) is skipped, and bits of a final incomplete byte are dropped, so a lone leftover
// character gives nothing. Threads: a filter belongs to one stream at a time.

// Bytes to Base64. Pending bits are kept across calls; Flush writes the last character and the
// padding ("==" after one byte of the last group, "=" after two), as far as the output has room.
class Base64Encoder : public DataFilter {
 public:
  void Filter(ConstByteRange& input, MutableByteRange& output) override;
  bool IsFlushed() const override { return count_ == 0 && padding_ == 0; }
  void Flush(MutableByteRange& output) override;
  // Forgets pending bits, for reuse on a new stream.
  void Reset() noexcept { accumulator_ = 0, count_ = 0, padding_ = 0; }

 private:
  // Writes the characters of the whole 6-bit groups pending, as far as there is room.
  void WholeCharacters(FixedBufferWriter& out);

  std::uint32_t accumulator_ = 0;
  std::uint8_t count_ = 0;    // pending bits, the low ones of the accumulator
  std::uint8_t padding_ = 0;  // "=" still owed by Flush
};

// Base64 to bytes. Stops when the output is full right after a byte, leaving the rest of the input
// unread; raises DataOverflow only when a byte is due and the output had no room to begin with.
// Always flushed.
class Base64Decoder : public DataFilter {
 public:
  void Filter(ConstByteRange& input, MutableByteRange& output) override;
  // Forgets pending bits, for reuse on a new stream.
  void Reset() noexcept { accumulator_ = 0, count_ = 0; }

 private:
  std::uint32_t accumulator_ = 0;
  std::uint8_t count_ = 0;
};

// Decodes the Base64 lines of a MIME body into a DataReceiver: Begin resets the decoder and begins
// the target; each non-empty piece of a line is decoded through an 80-byte buffer, one target Write
// per pass (possibly empty); line breaks carry no data; End ends the target, dropping leftover
// bits. Ownership: the target is borrowed and must outlive the maker.
class Base64DecodingDataMaker : public LineReceiver {
 public:
  Base64DecodingDataMaker() noexcept = default;
  explicit Base64DecodingDataMaker(DataReceiver& target) noexcept : target_(&target) {}
  void SetTarget(DataReceiver& target) noexcept { target_ = &target; }

  void Begin(std::uint64_t startOffset) override;
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t, std::uint64_t) override {}
  void End(std::uint64_t totalLength) override;

 private:
  Base64Decoder decoder_;
  DataReceiver* target_ = nullptr;
};

std::string Base64Encode(UText<UTF8> bytes);
CopiedUString<UTF8> Base64EncodeToUString(UText<UTF8> bytes);
ByteVector Base64Decode(UText<UTF8> text);
