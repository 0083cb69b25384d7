/*
 * Encodes and decodes fixed-width integers byte by byte with shifts, so the result does not depend
 * on the byte order of the machine. Four templates do the conversion; the stream helpers wrap them
 * with a local array and a reader or writer, the range helpers with a length check. The public
 * functions only pick a width and a byte order. Length-prefixed fields build on the 32-bit stream
 * functions.
 */
#include "Shared/Portable/Vantreel/Data/BinaryFields.h"

#include <algorithm>
#include <cstddef>

#include "Shared/Portable/Vantreel/Data/Errors.h"

namespace {

// Texts up to this length are read in one piece; longer ones grow by what arrives.
constexpr std::uint32_t kDirectTextBytes = 64 * 1024;

// Starts at the last byte, the most significant one: 01 02 00 00 gives 0, 0, 2 and then 0x0201,
// which is 513.
template <class T>
T DecodeLittleEndian(const char* bytes) noexcept {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) {
    // For an 8-bit T the shift happens in int, and the cast brings the result back to T's width.
    value = static_cast<T>(value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

// Starts at the first byte, so 00 00 02 01 gives 513.
template <class T>
T DecodeBigEndian(const char* bytes) noexcept {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>(value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

template <class T>
void EncodeLittleEndian(T value, char* bytes) noexcept {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<char>(value >> (8 * i));
  }
}

template <class T>
void EncodeBigEndian(T value, char* bytes) noexcept {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // For four bytes the shifts are 24, 16, 8 and 0; 513 becomes 00 00 02 01.
    bytes[i] = static_cast<char>(value >> (8 * (sizeof(T) - 1 - i)));
  }
}

template <class T>
T ReadLittleEndianField(DataReader& reader) {
  char bytes[sizeof(T)];
  reader.ReadExactly(bytes, bytes + sizeof(T));
  return DecodeLittleEndian<T>(bytes);
}

template <class T>
void WriteLittleEndianField(DataWriter& writer, T value) {
  char bytes[sizeof(T)];
  EncodeLittleEndian(value, bytes);
  writer.Write(bytes, bytes + sizeof(T));
}

// The decoder is a template argument, so one length check serves both byte orders. The check comes
// before the assignment, which leaves value untouched on failure.
template <class T, T (*Decode)(const char*) noexcept>
ConstByteRange ReadRangeField(ConstByteRange data, T& value) {
  if (data.Length() < sizeof(T)) {
    throw ConstDataTooSmall();
  }
  value = Decode(data.begin);
  return ConstByteRange(data.begin + sizeof(T), data.end);
}

// The output range is passed by value, so the caller's own position does not move; to write the
// next field, continue with the returned range.
template <class T, void (*Encode)(T, char*) noexcept>
MutableByteRange WriteRangeField(MutableByteRange output, T value) {
  if (output.Length() < sizeof(T)) {
    throw DataTooSmall();
  }
  Encode(value, output.position);
  return MutableByteRange(output.position + sizeof(T), output.end);
}

}  // namespace

std::uint8_t ReadByte(DataReader& reader) { return ReadLittleEndianField<std::uint8_t>(reader); }

void WriteByte(DataWriter& writer, std::uint8_t value) { WriteLittleEndianField(writer, value); }

bool ReadBool(DataReader& reader) { return ReadByte(reader) != 0; }

void WriteBool(DataWriter& writer, bool value) { WriteByte(writer, value ? 1 : 0); }

std::uint32_t ReadUInt32(DataReader& reader) {
  return ReadLittleEndianField<std::uint32_t>(reader);
}

void WriteUInt32(DataWriter& writer, std::uint32_t value) { WriteLittleEndianField(writer, value); }

void WriteInt32(DataWriter& writer, std::int32_t value) {
  // The conversion is modulo 2^32, so -1 is written as FF FF FF FF.
  WriteUInt32(writer, static_cast<std::uint32_t>(value));
}

std::uint64_t ReadUInt64(DataReader& reader) {
  return ReadLittleEndianField<std::uint64_t>(reader);
}

void WriteUInt64(DataWriter& writer, std::uint64_t value) { WriteLittleEndianField(writer, value); }

void ReadLengthPrefixedText(DataReader& reader, AutoUString<UTF8>& text) {
  const std::uint32_t length = ReadUInt32(reader);
  if (length == 0xFFFFFFFFu) {
    throw RequiredValueWouldOverflow();
  }
  // Reading into a local keeps the caller's text intact if the reader throws midway.
  AutoUString<UTF8> read;
  if (length <= kDirectTextBytes) {
    read.Allocate(length);
    reader.ReadExactly(read.begin(), read.end());
  } else {
    // Grows only as bytes arrive, so a length that the stream does not back cannot reserve
    // gigabytes.
    AutoUString<UTF8> piece;
    piece.Allocate(kDirectTextBytes);
    for (std::uint32_t left = length; left != 0;) {
      // A length of 150000 is read as 65536, 65536 and 18928 bytes; the piece buffer is reused for
      // each.
      const std::uint32_t n = std::min(left, kDirectTextBytes);
      reader.ReadExactly(piece.begin(), piece.begin() + n);
      read.AppendText(UText<UTF8>(piece.begin(), piece.begin() + n));
      left -= n;
    }
  }
  text = std::move(read);
}

void WriteLengthPrefixedData(DataWriter& writer, UText<UTF8> bytes) {
  // Tested before the cast below, which would cut a 64-bit length of 0x100000005 down to 5 and put
  // a wrong prefix in front of the data.
  if (bytes.Length() >= 0xFFFFFFFFu) {
    throw RequiredValueWouldOverflow();
  }
  WriteUInt32(writer, static_cast<std::uint32_t>(bytes.Length()));
  writer.Write(bytes.begin(), bytes.end());
}

ConstByteRange ReadLittleEndian32(ConstByteRange data, std::uint32_t& value) {
  return ReadRangeField<std::uint32_t, DecodeLittleEndian<std::uint32_t>>(data, value);
}

ConstByteRange ReadLittleEndian64(ConstByteRange data, std::uint64_t& value) {
  return ReadRangeField<std::uint64_t, DecodeLittleEndian<std::uint64_t>>(data, value);
}

ConstByteRange ReadBigEndian64(ConstByteRange data, std::uint64_t& value) {
  return ReadRangeField<std::uint64_t, DecodeBigEndian<std::uint64_t>>(data, value);
}

MutableByteRange WriteLittleEndian32(MutableByteRange output, std::uint32_t value) {
  return WriteRangeField<std::uint32_t, EncodeLittleEndian<std::uint32_t>>(output, value);
}

MutableByteRange WriteLittleEndian64(MutableByteRange output, std::uint64_t value) {
  return WriteRangeField<std::uint64_t, EncodeLittleEndian<std::uint64_t>>(output, value);
}

MutableByteRange WriteBigEndian32(MutableByteRange output, std::uint32_t value) {
  return WriteRangeField<std::uint32_t, EncodeBigEndian<std::uint32_t>>(output, value);
}

MutableByteRange WriteBigEndian64(MutableByteRange output, std::uint64_t value) {
  return WriteRangeField<std::uint64_t, EncodeBigEndian<std::uint64_t>>(output, value);
}
