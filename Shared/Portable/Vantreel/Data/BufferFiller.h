#pragma once
#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// A DataReceiver that fills a caller's fixed buffer through a DataFilter (the plain copy, a
// case-lowering or a decoding filter). The window is the caller's MutableByteRange: its position is
// where the next byte goes, so after the stream the caller reads what was written up to it. Bytes
// that do not fit are dropped without an error (a value longer than its field is cut). End detaches
// window and filter; Attach again before the next stream.
// Ownership: borrows the window and the filter, which must outlive their attachment.
class BufferFiller : public DataReceiver {
 public:
  BufferFiller() noexcept = default;
  BufferFiller(MutableByteRange& window, DataFilter& filter) noexcept { Attach(window, filter); }

  // The window's current position becomes its start, to which Begin returns.
  void Attach(MutableByteRange& window, DataFilter& filter) noexcept {
    window_ = &window;
    start_ = window.position;
    filter_ = &filter;
  }
  bool IsAttached() const noexcept { return window_ != nullptr && filter_ != nullptr; }

  // Sets the window's position back to its start.
  void Begin() override;
  // Raises NullBufferFiller when no window or no filter is attached.
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  MutableByteRange* window_ = nullptr;
  char* start_ = nullptr;
  DataFilter* filter_ = nullptr;
};
