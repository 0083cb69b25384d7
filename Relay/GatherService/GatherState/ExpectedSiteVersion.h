#pragma once
#include <cstdint>
#include <string>

// The version that a gather is asked to reach: an integral site version, the CRC form of a
// many-version (ManyVersionCRC), or no expected version at all (absent).
// Order: absent before every present value, integral before CRC, then by value unsigned; equality
// follows the order (two absent values are equal). Threads: a plain value.
struct ExpectedSiteVersion {
  std::uint32_t value = 0;
  bool isCRC = false;
  bool present = false;

  static ExpectedSiteVersion Absent() noexcept { return ExpectedSiteVersion(); }
  static ExpectedSiteVersion Integral(std::uint32_t v) noexcept { return {v, false, true}; }
  static ExpectedSiteVersion CRC(std::uint32_t v) noexcept { return {v, true, true}; }

  // The value; InvalidVersionORCRCUsed when absent.
  std::uint32_t Value() const;
  bool IsIntegral() const noexcept { return present && !isCRC; }
  // "(no expected version)", "(Integral: 5)" or "(CRC: 5)".
  std::string Describe() const;

  friend bool operator==(const ExpectedSiteVersion& a, const ExpectedSiteVersion& b) noexcept;
  friend bool operator<(const ExpectedSiteVersion& a, const ExpectedSiteVersion& b) noexcept;
};
