/*
 * Computes a CRC-32 with lookup tables built at compile time. Write takes eight bytes per step
 * while it can and finishes the tail singly; both paths yield the same register, so how the data
 * is split into writes does not affect the result.
 */
#include "Shared/Portable/Vantreel/Data/ChecksumReceiver.h"

#include <array>
#include <cstddef>

namespace {

constexpr std::array<std::uint32_t, 256> MakeCRC32Table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t entry = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      // For i = 1, seven shifts bring the bit to the top and the eighth drops it and applies the
      // polynomial, so entry 1 is 0x04C11DB7.
      entry = (entry & 0x80000000u) != 0 ? (entry << 1) ^ 0x04C11DB7u : entry << 1;
    }
    table[i] = entry;
  }
  return table;
}

// Table k gives the register's change for a byte followed by k zero bytes, so that eight bytes
// are taken in one step ("slicing by 8"): the same register as byte by byte, several times faster.
using SlicedTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr SlicedTables MakeSlicedTables() {
  SlicedTables tables{};
  tables[0] = MakeCRC32Table();
  for (std::size_t k = 1; k < tables.size(); ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint32_t previous = tables[k - 1][i];
      // Advances the previous table's entry by one more zero byte.
      tables[k][i] = (previous << 8) ^ tables[0][previous >> 24];
    }
  }
  return tables;
}

constexpr SlicedTables kSlicedTables = MakeSlicedTables();

std::uint32_t BigEndianWord(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

}  // namespace

const std::uint32_t* BuildCRC32Table() noexcept { return kSlicedTables[0].data(); }

void ChecksumReceiver::Write(const char* begin, const char* end) {
  const SlicedTables& t = kSlicedTables;
  std::uint32_t crc = register_;
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* const last = reinterpret_cast<const unsigned char*>(end);
  for (; last - p >= 8; p += 8) {
    // The 32-bit register affects only the first four bytes, so low is used as read. The first
    // byte has seven more after it and therefore uses table 7, the last one table 0.
    const std::uint32_t high = crc ^ BigEndianWord(p);
    const std::uint32_t low = BigEndianWord(p + 4);
    crc = t[7][high >> 24] ^ t[6][(high >> 16) & 0xFF] ^ t[5][(high >> 8) & 0xFF] ^
          t[4][high & 0xFF] ^ t[3][low >> 24] ^ t[2][(low >> 16) & 0xFF] ^ t[1][(low >> 8) & 0xFF] ^
          t[0][low & 0xFF];
  }
  for (; p < last; ++p) {
    // The index is the register's top byte combined with the input byte, so it stays below 256.
    crc = (crc << 8) ^ table_[(crc >> 24) ^ *p];
  }
  register_ = crc;
}

std::uint32_t ComplementedCRC32(UText<UTF8> bytes) noexcept {
  ChecksumReceiver checksum;
  checksum.Begin();
  checksum.Write(bytes.begin(), bytes.end());
  checksum.End();
  return ~checksum.Register();
}
