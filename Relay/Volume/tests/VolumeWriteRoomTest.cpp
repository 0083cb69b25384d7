#include "Relay/Volume/VolumeWriteRoom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Relay/Volume/Errors.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Relay/Volume/VolumeSpace.h"

namespace {

constexpr std::uint64_t kTotal = 1ull << 30;

// A volume whose free space is its margin and `above` more, less what the test says was written
// since: readings are counted.
struct FakeVolume {
  std::uint64_t above = 0;
  std::uint64_t written = 0;
  int readings = 0;

  VolumeSpaceRead Reading() {
    return [this](const FileLocation&) {
      ++readings;
      const std::uint64_t free = FreeSpaceMargin(kTotal) + above;
      return VolumeSpace{kTotal, written < free ? free - written : 0};
    };
  }
};

const FileLocation kFolder("/volume/folder");

class WriterFailure : public std::runtime_error {
 public:
  explicit WriterFailure(const FileLocation& location)
      : std::runtime_error("refused at " + location.Text().StdString()) {}
};

// A refused block raises the failure its writer named (the volume's own by default) and leaves
// nothing promised, so a refused writer keeps no room from the others.
TEST(VolumeWriteRoomTest, ARefusedBlockRaisesTheWritersFailureAndHoldsNothing) {
  FakeVolume volume{.above = 10};
  VolumeRoom room(volume.Reading());
  {
    VolumeWriteRoom writes(room, kFolder);
    try {
      writes.Take(11);
      ADD_FAILURE() << "a block past the margin was taken";
    } catch (const VolumeMarginReached& refused) {
      EXPECT_EQ(refused.Message().StdString(),
                "the volume of /volume/folder would keep less than its free-space margin");
    }
    EXPECT_EQ(room.PromisedBytes(), 0u);
  }
  VolumeWriteRoom writes(
      room, kFolder, [](const FileLocation& location) { throw WriterFailure(location); }, 10);
  EXPECT_THROW(writes.Take(11), WriterFailure);
  EXPECT_EQ(room.PromisedBytes(), 0u);
  EXPECT_NO_THROW(writes.Take(10));  // the room left still serves
}

// A writer that says how much it writes is promised no more than that, so a small report fits on
// a volume just above its margin where a writer of unknown size is refused its first byte (it is
// promised a whole reading's worth); once past what it said, it is still asked block by block.
TEST(VolumeWriteRoomTest, AWriterIsPromisedNoMoreThanItSaidItWrites) {
  FakeVolume volume{.above = 100};
  VolumeRoom room(volume.Reading());
  VolumeWriteRoom unknown(room, kFolder);
  EXPECT_THROW(unknown.Take(1), VolumeMarginReached);

  VolumeWriteRoom small(room, kFolder, &VolumeWriteRoom::RaiseVolumeMarginReached, 60);
  small.Take(20);
  EXPECT_EQ(room.PromisedBytes(), 60u);
  const int readings = volume.readings;
  small.Take(40);  // within what the first reading found
  EXPECT_EQ(volume.readings, readings);
  volume.written = 60;
  small.Take(40);  // past what it said: read again, and still room
  EXPECT_EQ(volume.readings, readings + 1);
  volume.written = 100;
  EXPECT_THROW(small.Take(1), VolumeMarginReached);
  EXPECT_EQ(room.PromisedBytes(), 0u);
}

// Writers running at once count each other's promises, and intake's look before a body counts
// them too: what one holds is not promised again.
TEST(VolumeWriteRoomTest, PromisesOfWritersAtOnceAddUp) {
  FakeVolume volume{.above = 100};
  VolumeRoom room(volume.Reading());
  VolumeWriteRoom first(room, kFolder, &VolumeWriteRoom::RaiseVolumeMarginReached, 70);
  first.Take(1);
  EXPECT_TRUE(room.WouldPassMargin(kFolder, 31));
  EXPECT_FALSE(room.WouldPassMargin(kFolder, 30));
  VolumeWriteRoom second(room, kFolder, &VolumeWriteRoom::RaiseVolumeMarginReached, 30);
  EXPECT_THROW(second.Take(31), VolumeMarginReached);
  EXPECT_NO_THROW(second.Take(30));
}

}  // namespace
