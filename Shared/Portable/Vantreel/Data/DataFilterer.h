#pragma once
#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// The stage that runs a DataFilter over a stream: every block goes through the filter into a
// 1,024-byte stack buffer and on to the next receiver, one Write per buffer-full; an input block
// whose output exceeds the buffer arrives downstream as several Writes, and a non-empty block that
// the filter absorbs whole (half a hex pair) still gives one empty Write. An empty block calls
// neither the filter nor the next receiver. End flushes the filter until IsFlushed, then ends the
// next receiver; Begin only begins the next receiver (the filter is not reset).
// Ownership: both the next receiver and the filter are borrowed and must outlive the stage; they
// are attached before Begin. Keeps no state of its own, so it may be begun again after End.
// Failures: whatever the filter or the next receiver throws passes through unchanged.
class DataFilterer : public DataReceiver {
 public:
  static constexpr std::size_t kBufferBytes = 1024;

  DataFilterer() noexcept = default;
  DataFilterer(DataReceiver& next, DataFilter& filter) noexcept : next_(&next), filter_(&filter) {}
  void Attach(DataReceiver& next, DataFilter& filter) noexcept {
    next_ = &next;
    filter_ = &filter;
  }

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  DataReceiver* next_ = nullptr;
  DataFilter* filter_ = nullptr;
};
