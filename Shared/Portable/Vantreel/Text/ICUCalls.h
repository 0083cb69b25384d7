#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/ICUResult.h"

// Helpers of the ICU wrappers of this folder, not for use outside it. Status is ICU's UErrorCode,
// given by the caller so that this header needs no ICU header.

// Throws the ICUResult of `operation` when ICU's `status` is a failure.
template <class Status>
void ThrowIfICUFailed(const char* operation, Status status) {
  const ICUResult result(static_cast<std::int32_t>(status), operation);
  if (!result.Succeeded()) {
    throw result;
  }
}

// The buffer rule of the conversion calls: one ICU call
// `call(target, capacity, inputLength, &status)` that returns the output length writes into
// `buffer`, first sized for `firstSize` units (at least the 64 inline ones); when ICU reports
// U_BUFFER_OVERFLOW_ERROR the call runs once more into a buffer of the length ICU asked for. The
// returned ICUResult, named `operation`, holds the last status; on success the buffer ends after
// the output. Input longer than ICU's 32-bit lengths fails with U_INDEX_OUTOFBOUNDS_ERROR.
template <class Status, class E, class Call>
ICUResult ConvertIntoBuffer(const char* operation, std::size_t inputLength, std::size_t firstSize,
                            AutoUString<E>& buffer, Call call) {
  constexpr std::int32_t kIndexOutOfBounds = 8;  // U_INDEX_OUTOFBOUNDS_ERROR
  constexpr std::int32_t kBufferOverflow = 15;   // U_BUFFER_OVERFLOW_ERROR
  constexpr std::size_t kMostUnits = std::numeric_limits<std::int32_t>::max();
  ICUResult result(operation);
  if (inputLength > kMostUnits) {
    result.SetCode(kIndexOutOfBounds);
    return result;
  }
  const auto run = [&](std::size_t size, Status* status) {
    buffer.Allocate(0, std::min(size, kMostUnits));
    const auto capacity =
        static_cast<std::int32_t>(std::min<std::size_t>(buffer.Capacity(), kMostUnits));
    return call(buffer.begin(), capacity, static_cast<std::int32_t>(inputLength), status);
  };
  Status status{};
  std::int32_t length = run(firstSize, &status);
  if (static_cast<std::int32_t>(status) == kBufferOverflow) {
    status = Status{};
    length = run(static_cast<std::size_t>(length), &status);
  }
  result.SetCode(static_cast<std::int32_t>(status));
  if (result.Succeeded()) {
    buffer.SetEnd(buffer.begin() + length);
  }
  return result;
}
