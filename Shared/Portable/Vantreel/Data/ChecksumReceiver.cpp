#include "Shared/Portable/Vantreel/Data/ChecksumReceiver.h"

#include <array>

namespace {

constexpr std::array<std::uint32_t, 256> MakeCRC32Table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t entry = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      entry = (entry & 0x80000000u) != 0 ? (entry << 1) ^ 0x04C11DB7u : entry << 1;
    }
    table[i] = entry;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCRC32Table = MakeCRC32Table();

}  // namespace

const std::uint32_t* BuildCRC32Table() noexcept { return kCRC32Table.data(); }

void ChecksumReceiver::Write(const char* begin, const char* end) {
  std::uint32_t crc = register_;
  for (const char* p = begin; p < end; ++p) {
    crc = (crc << 8) ^ table_[(crc >> 24) ^ static_cast<unsigned char>(*p)];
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
