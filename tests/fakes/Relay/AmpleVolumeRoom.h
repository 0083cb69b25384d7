#pragma once
#include "Relay/Volume/VolumeRoom.h"

// The volume's room for the tests whose writers are to find room wherever they run: the reading of
// a volume of 1 TiB with half of it free, whatever the machine's own disk holds.
inline VolumeRoom& AmpleVolumeRoom() {
  static VolumeRoom room{[](const FileLocation&) { return VolumeSpace{1ull << 40, 1ull << 39}; }};
  return room;
}
