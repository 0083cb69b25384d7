/*
 * Grants blocks against one shared atomic count, so a reading of the volume is weighed with room
 * other claims hold.
 */
#include "Relay/Volume/VolumeRoom.h"

#include <algorithm>

bool VolumeRoom::Claim::Take(std::uint64_t bytes, std::uint64_t left) {
  if (bytes <= roomUpTo_ - taken_) {
    taken_ += bytes;
    return true;
  }
  // The old promise goes first, or this claim would count its own room twice.
  GiveBack();
  // With 10 MiB left, a 1 MiB block promises 4 MiB and a 6 MiB block 6 MiB.
  const std::uint64_t ahead = std::max(bytes, std::min(kCheckBytes, left));
  // Promised before the reading, so that claims reading at once each count the others' room.
  const std::uint64_t promised = room_->promised_.fetch_add(ahead) + ahead;
  promisedHere_ = ahead;
  if (room_->read_(file_).WouldPassMargin(promised)) {
    GiveBack();
    return false;
  }
  roomUpTo_ = taken_ + ahead;
  taken_ += bytes;
  return true;
}

void VolumeRoom::Claim::GiveBack() noexcept {
  if (promisedHere_ != 0) {
    room_->promised_.fetch_sub(promisedHere_);
    promisedHere_ = 0;
  }
  roomUpTo_ = taken_;
}

bool VolumeRoom::WouldPassMargin(const FileLocation& location, std::uint64_t bytes) const {
  const std::uint64_t promised = promised_.load();
  // Capped, since a wrapped sum would make a huge request look small.
  return read_(location).WouldPassMargin(bytes > UINT64_MAX - promised ? UINT64_MAX
                                                                       : bytes + promised);
}
