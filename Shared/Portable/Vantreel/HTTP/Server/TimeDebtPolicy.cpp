/*
 * Adds debts field by field through SaturatingAdd, and charges the base policy's fixed cost, so
 * ten writes of any size add up to 200,000 us.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/TimeDebtPolicy.h"

#include "Shared/Portable/Vantreel/HTTP/Server/ThrottleRates.h"

TimeDebts& TimeDebts::operator+=(const TimeDebts& other) noexcept {
  shortDebt = SaturatingAdd(shortDebt, other.shortDebt);
  longDebt = SaturatingAdd(longDebt, other.longDebt);
  return *this;
}

TimeDebts TimeDebtPolicy::OnSent(std::uint64_t /*now*/, std::uint32_t /*sent*/,
                                 std::uint32_t /*offered*/) {
  return TimeDebts{20'000, 0};
}
