#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/IntegerTypes.h"

// A product version such as "9.7.3.12": up to four parts of at most 65535, and the count of parts
// the text gave (1 to 4). Parts beyond the count are 0. The zero version, 0.0.0.0 with count 4,
// stands for an empty or bad text. Comparisons walk the parts up to the larger count, a missing
// part counting as 0: 1.2 equals 1.2.0 but not 1.2.3. Threads: a plain value.
class Version {
 public:
  static constexpr std::uint32_t kMaxParts = 4;
  static constexpr UInt32 kMaxPartValue = 65535;

  // The zero version.
  Version() noexcept = default;
  // The version of a text, or the zero version when it is empty or bad (ParseVersion's flag is
  // dropped).
  explicit Version(UText<UTF8> text);
  Version(const char* begin, const char* end) : Version(UText<UTF8>(begin, end)) {}

  UInt32 Part(std::uint32_t index) const noexcept { return index < kMaxParts ? parts_[index] : 0; }
  std::uint32_t Count() const noexcept { return count_; }

  // The first "count" parts in decimal joined by "." ("1.2" stays "1.2"; a bad text gives
  // "0.0.0.0").
  CopiedUString<UTF8> ToString() const;
  std::string ToStdString() const;

  friend bool operator==(const Version& a, const Version& b) noexcept;
  // True at the first part where a is smaller, false at the first where it is larger, true when all
  // are equal.
  friend bool operator<=(const Version& a, const Version& b) noexcept;
  friend bool operator<(const Version& a, const Version& b) noexcept { return !(b <= a); }
  friend bool operator>=(const Version& a, const Version& b) noexcept { return b <= a; }
  friend bool operator>(const Version& a, const Version& b) noexcept { return !(a <= b); }

 private:
  friend struct ParsedVersion ParseVersion(UText<UTF8> text);

  UInt32 parts_[kMaxParts] = {0, 0, 0, 0};
  std::uint32_t count_ = kMaxParts;
};

// The result of ParseVersion: the version, and whether the text was a version.
struct ParsedVersion {
  Version version;
  bool isValid = false;
};

// Parts of decimal digits separated by "." or ","; an empty part is 0 ("1..2" is 1.0.2, "1.2." is
// 1.2.0, "7,1" is 7.1). Any other byte, a part above 65535 or more than four parts give the zero
// version and false. The empty text gives the zero version and true.
ParsedVersion ParseVersion(UText<UTF8> text);

void PrintTo(const Version& version, std::ostream* os);
