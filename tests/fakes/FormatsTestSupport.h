#pragma once
#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <string>

// Helpers of the format tests that do not go through the code under test: zlib's own inflate, a
// bitwise CRC written from the format's definition, and reproducible test data.

// The content of one complete zlib stream at the start of `compressed`, inflated by zlib itself;
// throws when the stream is not complete and valid.
inline std::string InflateWithZlib(const std::string& compressed) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    throw std::runtime_error("inflateInit");
  }
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int result = Z_OK;
  while (result == Z_OK) {
    char buffer[4096];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) {
    throw std::runtime_error("not a complete zlib stream");
  }
  return out;
}

// CRC-32 over the bytes, polynomial 0x04C11DB7, most significant bit first, register from
// 0xFFFFFFFF, result complemented.
inline std::uint32_t Crc32MostSignificantBitFirst(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= static_cast<std::uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  }
  return ~crc;
}

// The byte values as a string: Bytes({0x5F, 0x00}).
inline std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) {
    bytes.push_back(static_cast<char>(v));
  }
  return bytes;
}

// `length` pseudo-random bytes, the same for the same seed.
inline std::string RandomBytes(std::size_t length, unsigned seed = 7) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(generator() & 0xFF);
  }
  return bytes;
}

// Bytes that compress well but not trivially (text-like with variation).
inline std::string CompressibleBytes(std::size_t length) {
  std::string bytes;
  bytes.reserve(length);
  for (std::size_t i = 0; bytes.size() < length; ++i) {
    bytes += "line " + std::to_string(i * 7919 % 100003) + " of the test content\n";
  }
  bytes.resize(length);
  return bytes;
}
