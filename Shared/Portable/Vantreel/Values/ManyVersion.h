#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <span>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class DataReader;
class DataWriter;

// A many-version: the version of a site or a mailbox as an ordered list of up to 128 unsigned
// 32-bit components. It travels in the gather state file, request headers, mirror folder names,
// archive manifests, mailbox records and JSON messages, always through the forms below; no caller
// handles the components of a foreign text itself.
//
// The value is a fixed table of 128 components (512 bytes); components a value does not use are 0,
// so "1,2" and "1,2,0,0" are the same value, and the all-zero value means "no many-version".
// Wherever two lists of different lengths meet (the comparisons take component ranges), a missing
// component counts as 0. Threads: a plain value; the functions are pure.
class ManyVersion {
 public:
  static constexpr std::size_t kComponents = 128;

  // The all-zero value.
  constexpr ManyVersion() noexcept = default;
  // The components given, the rest 0; components beyond the 128th are dropped.
  ManyVersion(std::initializer_list<std::uint32_t> components) noexcept;
  explicit ManyVersion(std::span<const std::uint32_t> components) noexcept;

  std::uint32_t& operator[](std::size_t index) noexcept { return components_[index]; }
  std::uint32_t operator[](std::size_t index) const noexcept { return components_[index]; }
  std::uint32_t* begin() noexcept { return components_.data(); }
  std::uint32_t* end() noexcept { return components_.data() + kComponents; }
  const std::uint32_t* begin() const noexcept { return components_.data(); }
  const std::uint32_t* end() const noexcept { return components_.data() + kComponents; }
  static constexpr std::size_t size() noexcept { return kComponents; }

  // Every component 0.
  bool IsZero() const noexcept;

 private:
  std::array<std::uint32_t, kComponents> components_{};
};

// A range of components as the comparisons take it: a whole table (a ManyVersion converts), or a
// part of one.
using ManyVersionRange = std::span<const std::uint32_t>;

// The longest text form: 128 ten-digit components and 127 commas.
inline constexpr std::size_t kManyVersionTextBytes = 1407;

// The value of a text: decimal numerals separated by "," or by blanks (TAB, LF, CR, space). Empty
// items give no component ("1,,2" is 1,2); a numeral stores its value modulo 2^32, or 4294967295
// when it exceeds 64 bits; numerals after the 128th are dropped. The first byte that is none of
// these (a letter, ".", "-") ends the text there ("7x,8" is 7, "1.2" is 1). Never fails: unusable
// text gives the components read before it, the rest 0. Parses its own FormatManyVersion.
ManyVersion ParseManyVersion(UText<UTF8> text);

// The text form: the components up to the last non-zero one in decimal joined by "," without
// blanks ("1,2,3", "0,0,5"); the all-zero value gives "". Cannot overflow its capacity.
ConstData<kManyVersionTextBytes> FormatManyVersion(const ManyVersion& version);

// The CRC form (of "manymirror_" folder names and gather requests): CRC-32/BZIP2 of the components
// up to the last non-zero one, four little-endian bytes each; the all-zero value gives 0.
std::uint32_t ManyVersionCRC(const ManyVersion& version);

// The binary form of mailbox messages and records: one count byte n (the components up to the last
// non-zero one), then n components little-endian. Returns the bytes written (1 + 4n); the writer's
// failures pass through.
std::size_t WriteManyVersion(DataWriter& writer, const ManyVersion& version);
// Reads the binary form into "version", the components after the n read set to 0; trailing zero
// components in the input are accepted. A count above 128 raises RequiredValueWouldOverflow; a
// stream that ends early raises NoMoreData, leaving "version" partly filled.
void ReadManyVersion(DataReader& reader, ManyVersion& version);

// Every component of a equals the matching one of b. With an empty b it is the zero test.
bool ManyVersionEquals(ManyVersionRange a, ManyVersionRange b) noexcept;
// Every component of a is at least the matching one of b (a partial order: 2,1 and 1,2 cover
// neither way).
bool ManyVersionCovers(ManyVersionRange a, ManyVersionRange b) noexcept;
// a covers b and differs from it in some component.
bool ManyVersionIsNewer(ManyVersionRange a, ManyVersionRange b) noexcept;
// The lexicographic order of the components as unsigned numbers: true when they are equal, or
// when a's component is smaller at the first index where they differ.
bool ManyVersionLessOrEqual(ManyVersionRange a, ManyVersionRange b) noexcept;
// The strict form of that order, for sorted containers: a before b when
// ManyVersionLessOrEqual(b, a) is false.
struct ManyVersionLess {
  bool operator()(ManyVersionRange a, ManyVersionRange b) const noexcept {
    return !ManyVersionLessOrEqual(b, a);
  }
};
// ManyVersionEquals of two whole values.
inline bool operator==(const ManyVersion& a, const ManyVersion& b) noexcept {
  return ManyVersionEquals(a, b);
}
// The larger of the two components at each index (at most 128 components).
ManyVersion ManyVersionMax(ManyVersionRange a, ManyVersionRange b) noexcept;
// The range without its trailing zero components; an all-zero range becomes empty.
ManyVersionRange TrimManyVersion(ManyVersionRange components) noexcept;

// The text form, for test messages.
void PrintTo(const ManyVersion& version, std::ostream* os);
