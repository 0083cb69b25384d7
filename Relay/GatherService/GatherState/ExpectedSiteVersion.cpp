/*
 * Checks presence before it reads a value and derives equality from the ordering, so the two must
 * change together.
 */
#include "Relay/GatherService/GatherState/ExpectedSiteVersion.h"

#include <tuple>

#include "Relay/GatherService/GatherState/Errors.h"

std::uint32_t ExpectedSiteVersion::Value() const {
  if (!present) {
    throw InvalidVersionORCRCUsed();
  }
  return value;
}

std::string ExpectedSiteVersion::Describe() const {
  if (!present) {
    return "(no expected version)";
  }
  return std::string(isCRC ? "(CRC: " : "(Integral: ") + std::to_string(value) + ")";
}

bool operator==(const ExpectedSiteVersion& a, const ExpectedSiteVersion& b) noexcept {
  return !(a < b) && !(b < a);
}

bool operator<(const ExpectedSiteVersion& a, const ExpectedSiteVersion& b) noexcept {
  if (!a.present || !b.present) {
    return !a.present && b.present;
  }
  // The flag is compared first and false sorts before true, so Integral(9) precedes CRC(5) despite
  // the larger number.
  return std::tie(a.isCRC, a.value) < std::tie(b.isCRC, b.value);
}
