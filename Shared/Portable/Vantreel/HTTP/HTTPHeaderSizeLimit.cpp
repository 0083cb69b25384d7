/*
 * Compares reserved storage, not text length, with one process-wide atomic number, so a text may
 * be refused while it is still shorter than the limit.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"

#include <algorithm>
#include <atomic>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"

namespace {
std::atomic<std::uint32_t> headerSizeLimit{0xFFFFFFFFu};
}  // namespace

std::uint32_t SetHTTPHeaderSizeLimit(std::uint32_t bytes) noexcept {
  // Relaxed order is enough because the number publishes no other data.
  return headerSizeLimit.exchange(bytes, std::memory_order_relaxed);
}

std::uint32_t HTTPHeaderSizeLimit() noexcept {
  return headerSizeLimit.load(std::memory_order_relaxed);
}

void RaiseHTTPHeaderSizeLimitReached() {
  throw HTTPHeaderSizeLimitReached(UText<UTF8>("The maximun allowed size for HTTP headers has been reached."));
}

std::uint64_t CheckHeaderSize(UText<UTF8> text, std::uint64_t reserved) {
  const std::uint64_t needed = text.Length() | 15u;
  if (reserved == 0) {
    reserved = needed;
  } else if (text.Length() > reserved) {
    // A 20-byte text reserves 31; grown to 32 bytes it takes max(47, 31 + 15), so 47.
    reserved = std::max(needed, reserved + reserved / 2);
  }
  if (reserved > HTTPHeaderSizeLimit()) {
    RaiseHTTPHeaderSizeLimitReached();
  }
  return reserved;
}
