#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/ArrivalTimeReceiver.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// Writes the arrival-time stream of the throttling protocol to a DataReceiver: one byte 0x00, then
// for each piece an 8-byte record of its length (low 32 bits) and its arrival time, both most
// significant byte first. An arrival whose offset is not the end of the pieces written so far is
// dropped, so the records always describe consecutive pieces; the wrap count is not written (the
// reader counts wraps from the times). May be begun again.
// Ownership: borrows the target, which must outlive the writer.
class ArrivalTimeWriter : public ArrivalTimeReceiver {
 public:
  ArrivalTimeWriter() noexcept = default;
  explicit ArrivalTimeWriter(DataReceiver& target) noexcept : target_(&target) {}
  void SetTarget(DataReceiver& target) noexcept { target_ = &target; }

  // Begins the target and writes the leading 0x00.
  void Begin() override;
  void Arrival(std::uint64_t offset, std::uint64_t length, std::uint32_t time,
               std::uint32_t wrapCount) override;
  void End() override { target_->End(); }

 private:
  DataReceiver* target_ = nullptr;
  std::uint64_t expectedOffset_ = 0;
};
