#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"

// Hands each block on to the next receiver once the room took it (ExtractionRoom::Take), so that a
// file rebuilt from the parent's bytes stops before it fills its volume; the room's failure
// leaves before any byte of the block is written. Ownership: borrows the room and the next
// receiver, which outlive it. Threads: the writer's.
class RoomTakingReceiver : public DataReceiver {
 public:
  RoomTakingReceiver(ExtractionRoom& room, DataReceiver& next) noexcept
      : room_(room), next_(next) {}
  void Begin() override { next_.Begin(); }
  void Write(const char* begin, const char* end) override {
    room_.Take(static_cast<std::uint64_t>(end - begin));
    next_.Write(begin, end);
  }
  void End() override { next_.End(); }

 private:
  ExtractionRoom& room_;
  DataReceiver& next_;
};
