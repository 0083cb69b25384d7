#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// A DataReceiver that reads a received decimal text (a length header, a field of an archive) into
// a 64-bit target. TAB and space are skipped wherever they stand (" 1 2 " is 12); any other byte,
// or a value above 2^64 - 1, fails the text, and bytes after a failure are ignored. At End the
// target gets the value only when a digit was seen and nothing failed; otherwise it keeps what it
// held. Never raises. May be begun again after End.
// Ownership: the target is borrowed and must outlive the maker.
class Uint64Maker : public DataReceiver {
 public:
  Uint64Maker() noexcept = default;
  explicit Uint64Maker(std::uint64_t& target) noexcept : target_(&target) {}
  void SetTarget(std::uint64_t& target) noexcept { target_ = &target; }

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  std::uint64_t* target_ = nullptr;
  std::uint64_t value_ = 0;
  bool digitSeen_ = false;
  bool failed_ = false;
};
