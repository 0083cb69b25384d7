/*
 * Converts component lists to and from their text, checksum and binary forms, and compares them.
 * The output forms first trim trailing zeros, so equal values give equal output whatever length
 * they were written with. The comparisons instead walk to the end of the longer range and read
 * missing components as 0. Text parsing is handed to a maker that stores into the result.
 */
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/ChecksumReceiver.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/Values/ManyVersionMaker.h"

namespace {

// The component at an index, 0 past the end of the range.
std::uint32_t ComponentAt(ManyVersionRange range, std::size_t index) noexcept {
  return index < range.size() ? range[index] : 0;
}

}  // namespace

ManyVersion::ManyVersion(std::initializer_list<std::uint32_t> components) noexcept
    : ManyVersion(ManyVersionRange(components.begin(), components.size())) {}

ManyVersion::ManyVersion(std::span<const std::uint32_t> components) noexcept {
  // The count is capped at the table size; the places not copied to keep the 0 of the member's
  // initialiser.
  std::copy_n(components.begin(), std::min(components.size(), kComponents), components_.begin());
}

bool ManyVersion::IsZero() const noexcept {
  return std::all_of(begin(), end(), [](std::uint32_t c) { return c == 0; });
}

ManyVersion ParseManyVersion(UText<UTF8> text) {
  // Starts all zero, so components the text does not supply stay 0.
  ManyVersion version;
  ManyVersionMaker maker;
  DataReceiver& lexer = maker.SetOutput(version);
  lexer.Begin();
  lexer.Write(text.begin(), text.end());
  lexer.End();
  return version;
}

ConstData<kManyVersionTextBytes> FormatManyVersion(const ManyVersion& version) {
  ConstData<kManyVersionTextBytes> text;
  char* out = text.Buffer();
  bool first = true;
  // Only trailing zeros are trimmed; leading and inner ones hold the position of later components
  // and must be written.
  for (const std::uint32_t component : TrimManyVersion(version)) {
    if (!first) {
      *out++ = ',';
    }
    first = false;
    const ConstData<kDecimalTextCapacity<UInt32>> digits = FormatDecimal<UInt32>(component);
    std::memcpy(out, digits.CString(), digits.Length());
    out += digits.Length();
  }
  text.SetLength(static_cast<std::size_t>(out - text.Buffer()));
  return text;
}

std::uint32_t ManyVersionCRC(const ManyVersion& version) {
  const ManyVersionRange components = TrimManyVersion(version);
  // The all-zero value gets its fixed result here, without running the checksum.
  if (components.empty()) {
    return 0;
  }
  ChecksumReceiver checksum;
  checksum.Begin();
  for (const std::uint32_t component : components) {
    char bytes[4];
    // The byte order is fixed so that the checksum does not depend on the machine's own order.
    WriteLittleEndian32(MutableByteRange(bytes, bytes + sizeof bytes), component);
    checksum.Write(bytes, bytes + sizeof bytes);
  }
  checksum.End();
  // The complement applies the final inversion of CRC-32/BZIP2 to the register.
  return ~checksum.Register();
}

std::size_t WriteManyVersion(DataWriter& writer, const ManyVersion& version) {
  const ManyVersionRange components = TrimManyVersion(version);
  // A value has at most 128 components, so the count fits one byte. For 1,2,0 it is 2 and the form
  // takes 9 bytes.
  WriteByte(writer, static_cast<std::uint8_t>(components.size()));
  for (const std::uint32_t component : components) {
    WriteUInt32(writer, component);
  }
  return 1 + 4 * components.size();
}

void ReadManyVersion(DataReader& reader, ManyVersion& version) {
  const std::size_t count = ReadByte(reader);
  // Checked before anything is stored, so a count that is too high leaves the version untouched
  // and cannot index past the table.
  if (count > ManyVersion::kComponents) {
    throw RequiredValueWouldOverflow();
  }
  for (std::size_t i = 0; i < count; ++i) {
    version[i] = ReadUInt32(reader);
  }
  // The target may hold an older value; without this its components beyond the count would
  // survive.
  std::fill(version.begin() + count, version.end(), 0u);
}

bool ManyVersionEquals(ManyVersionRange a, ManyVersionRange b) noexcept {
  // Going to the longer length matters: with the shorter one, 1,2 would equal 1,2,3.
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (ComponentAt(a, i) != ComponentAt(b, i)) {
      return false;
    }
  }
  return true;
}

// Equal lists cover each other, since only a smaller component refuses.
bool ManyVersionCovers(ManyVersionRange a, ManyVersionRange b) noexcept {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (ComponentAt(a, i) < ComponentAt(b, i)) {
      return false;
    }
  }
  return true;
}

// A larger component cannot settle the answer early, because a later smaller one still refuses:
// 2,1 against 1,2 differs at the first index but fails at the second.
bool ManyVersionIsNewer(ManyVersionRange a, ManyVersionRange b) noexcept {
  bool differs = false;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = ComponentAt(a, i);
    const std::uint32_t y = ComponentAt(b, i);
    if (x < y) {
      return false;
    }
    differs = differs || x != y;
  }
  return differs;
}

bool ManyVersionLessOrEqual(ManyVersionRange a, ManyVersionRange b) noexcept {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = ComponentAt(a, i);
    const std::uint32_t y = ComponentAt(b, i);
    // The first difference decides and later components no longer count: 1,9 comes before 2,0.
    if (x != y) {
      return x < y;
    }
  }
  return true;
}

ManyVersion ManyVersionMax(ManyVersionRange a, ManyVersionRange b) noexcept {
  ManyVersion larger;
  // The ranges may be longer than a table, so the count is capped to keep the writes inside the
  // result. The maximum of 2,1 and 1,2 is 2,2, which covers both.
  const std::size_t n = std::min(std::max(a.size(), b.size()), ManyVersion::kComponents);
  for (std::size_t i = 0; i < n; ++i) {
    larger[i] = std::max(ComponentAt(a, i), ComponentAt(b, i));
  }
  return larger;
}

ManyVersionRange TrimManyVersion(ManyVersionRange components) noexcept {
  std::size_t n = components.size();
  while (n != 0 && components[n - 1] == 0) {
    --n;
  }
  // The result is a view of the caller's components, not a copy, so it is valid only as long as
  // they are.
  return components.first(n);
}

void PrintTo(const ManyVersion& version, std::ostream* os) {
  *os << '"' << FormatManyVersion(version).Text().View() << '"';
}
