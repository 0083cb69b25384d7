#pragma once
#include <atomic>
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"

// A body size limit a test sets, and may change while the code under test runs.
class FixedBodySizeLimit final : public BodySizeLimit {
 public:
  explicit FixedBodySizeLimit(std::uint64_t bytes) noexcept : bytes_(bytes) {}
  std::uint64_t Bytes() const override { return bytes_.load(); }
  void Set(std::uint64_t bytes) noexcept { bytes_.store(bytes); }

 private:
  std::atomic<std::uint64_t> bytes_;
};
