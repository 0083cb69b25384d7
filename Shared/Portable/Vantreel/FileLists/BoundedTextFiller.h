#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/FileLists/BoundedText.h"

// Fills a BoundedText with one header value through a DataFilter (the plain copy, a hex or a
// Base64 decoder): Begin empties the field, each Write runs the block through the filter into the
// room left, End keeps what was written. Once the field is full the rest of the value is dropped
// without reaching the filter, so a value cut at the capacity reads the same however its bytes
// were split between writes. The filter is not flushed (a trailing half hex digit is dropped) and
// its own failures (InvalidHexDigit) pass through.
// Ownership: borrows the field and the filter, which must outlive the stream. Threads: one at a
// time.
class BoundedTextFiller : public DataReceiver {
 public:
  template <std::size_t N>
  void Attach(BoundedText<N>& field, DataFilter& filter) noexcept {
    bytes_ = field.bytes;
    capacity_ = static_cast<std::uint32_t>(N);
    length_ = &field.length;
    filter_ = &filter;
  }

  void Begin() override { *length_ = 0; }
  void Write(const char* begin, const char* end) override;
  void End() override {}

 private:
  char* bytes_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t* length_ = nullptr;
  DataFilter* filter_ = nullptr;
};
