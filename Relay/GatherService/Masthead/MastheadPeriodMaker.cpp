/*
 * Collects the bytes of a period name, lower-cased and possibly in several pieces, until End looks
 * the name up in a sorted table and writes the period to the output.
 */
#include "Relay/GatherService/Masthead/MastheadPeriodMaker.h"

#include <algorithm>
#include <iterator>

#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/Units.h"

namespace {

struct Period {
  const char* name;
  std::int64_t seconds;
};

// Sorted by name, bytes compared.
constexpr Period kPeriods[] = {
    {"day", 86400},          {"eight hours", 28800}, {"fifteen minutes", 900},
    {"half day", 43200},     {"half hour", 1800},    {"hour", 3600},
    {"month", 2592000},      {"two days", 172800},   {"two months", 5184000},
    {"two weeks", 1209600},  {"week", 604800},
};

}  // namespace

void MastheadPeriodMaker::Write(const char* begin, const char* end) {
  // The longest name, "fifteen minutes", has 15 bytes, so a text cut at 16 cannot turn into a
  // match.
  for (const char* byte = begin; byte < end && length_ < kBufferBytes; ++byte) {
    buffer_[length_++] = AsciiLowerCase(*byte);
  }
}

void MastheadPeriodMaker::End() {
  if (output_ == nullptr) {
    return;
  }
  const UText<UTF8> name(buffer_, buffer_ + length_);
  // The binary search relies on the table's order and finds the first name not below the key.
  // "fortnight" lands on "half day", hence the test for equality afterwards. "hour" gives 3600
  // seconds, stored as microseconds.
  const auto found = std::lower_bound(
      std::begin(kPeriods), std::end(kPeriods), name,
      [](const Period& period, UText<UTF8> key) { return TextLess(period.name, key); });
  if (found != std::end(kPeriods) && name == UText<UTF8>(found->name)) {
    *output_ = found->seconds * kMicrosecondsPerSecond;
  } else {
    *output_ = kMicrosecondsPerDay;
  }
}
