#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/ArrivalTimeReceiver.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// Reads the arrival-time stream of the throttling protocol (the back channel a client writes while
// it downloads, ArrivalTimeWriter.h) and tells an ArrivalTimeReceiver: Begin clears the state and
// begins the receiver; the first byte is the version, and only 0 is understood: after any other
// version byte every further byte is ignored. Each following 8-byte record (a 32-bit count of the
// answer's bytes that arrived since the previous record, then the peer's 32-bit clock reading
// when they arrived, both most significant byte first) becomes one Arrival with the running offset
// (the sum of the counts before it), the count, the reading and the wrap count, which grows by one
// whenever a reading is smaller than the one before. Records may be split across blocks at any
// byte; a record still incomplete at End is dropped. End ends the receiver. May be begun again.
// Never raises on its input; what the receiver raises passes through.
// Ownership: borrows the receiver, which must outlive the maker. Threads: one at a time.
class ArrivalTimeMaker : public DataReceiver {
 public:
  explicit ArrivalTimeMaker(ArrivalTimeReceiver& receiver) noexcept : receiver_(&receiver) {}

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override { receiver_->End(); }

 private:
  void TakeRecord(const unsigned char* record);

  ArrivalTimeReceiver* receiver_;
  std::uint64_t offset_ = 0;
  std::uint32_t lastStamp_ = 0;
  std::uint32_t wrapCount_ = 0;
  unsigned char staging_[8] = {};
  std::size_t staged_ = 0;
  bool haveVersion_ = false;
  std::uint8_t version_ = 0;
};
