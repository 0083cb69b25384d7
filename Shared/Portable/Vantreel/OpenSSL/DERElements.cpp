/*
 * Copies one DER element at a time from a reader into a growable buffer, octet for octet, so the
 * pending data can later be decoded as it arrived. The identifier and length octets go into room
 * the caller has already provided, while the content makes its own room step by step. The length
 * octets are decoded and kept side by side, because the same bytes have to be both interpreted and
 * copied.
 */
#include "Shared/Portable/Vantreel/OpenSSL/DERElements.h"

#include <algorithm>
#include <cstring>

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"

namespace {

// Content is read in steps of at most this many bytes, so that a hostile length cannot make the
// buffer reserve more than the stream delivers.
constexpr std::size_t kContentStepBytes = 64 * 1024;

// A decoded length with the octets it came from. Five octets suffice: the first one and at most
// four that follow.
struct LengthOctets {
  std::uint32_t length = 0;
  char octets[5];
  std::size_t count = 0;
};

LengthOctets ReadLengthOctets(DataReader& reader) {
  LengthOctets result;
  const std::uint8_t first = ReadByte(reader);
  result.octets[result.count++] = static_cast<char>(first);
  if (first < 0x80) {
    result.length = first;
    return result;
  }
  // In the long form the low seven bits count the length bytes that follow. Limiting them to four
  // keeps both the octets array and the 32-bit length from overflowing.
  const std::size_t following = first & 0x7F;
  if (following == 0 || following > 4) {
    throw ASN1Decode_Failed();
  }
  for (std::size_t i = 0; i < following; ++i) {
    const std::uint8_t byte = ReadByte(reader);
    result.octets[result.count++] = static_cast<char>(byte);
    // Big-endian accumulation: the octets 82 01 F4 give 0x01, then 0x01F4, so a length of 500.
    result.length = (result.length << 8) | byte;
  }
  return result;
}

void AppendToRoom(GrowableBuffer& buffer, char byte) {
  if (buffer.FreeBegin() >= buffer.FreeEnd()) {
    throw DataOverflow();
  }
  *buffer.FreeBegin() = byte;
  buffer.SetFreeBegin(buffer.FreeBegin() + 1);
}

// Makes at least `bytes` of free room after the pending data.
void MakeRoom(GrowableBuffer& buffer, std::size_t bytes) {
  if (static_cast<std::size_t>(buffer.FreeEnd() - buffer.FreeBegin()) >= bytes) {
    return;
  }
  // Room is first sought by sliding the pending bytes over the already consumed space at the
  // front; storage grows only when the total is too small. Either way the data may move, so
  // pointers taken earlier are stale.
  const std::size_t pending = buffer.PendingData().Length();
  if (buffer.StorageSize() >= pending + bytes) {
    // The old and new positions can overlap, which memcpy would not allow.
    std::memmove(buffer.StorageBegin(), buffer.DataBegin(), pending);
    buffer.SetDataBegin(buffer.StorageBegin());
    buffer.SetFreeBegin(buffer.StorageBegin() + pending);
    return;
  }
  // At least doubling the storage keeps the number of reallocations low over a long element.
  buffer.Reserve(std::max(pending + bytes, buffer.StorageSize() * 2));
}

}  // namespace

void ReadDERElement(DataReader& reader, GrowableBuffer& buffer) {
  std::uint8_t identifier = ReadByte(reader);
  AppendToRoom(buffer, static_cast<char>(identifier));
  if ((identifier & 0x1F) == 0x1F) {
    // Each further identifier octet with its top bit set announces another; the buffer's free room
    // bounds how many are accepted.
    do {
      identifier = ReadByte(reader);
      AppendToRoom(buffer, static_cast<char>(identifier));
    } while (identifier >= 0x80);
  }
  const LengthOctets length = ReadLengthOctets(reader);
  for (std::size_t i = 0; i < length.count; ++i) {
    AppendToRoom(buffer, length.octets[i]);
  }
  std::size_t remaining = length.length;
  while (remaining > 0) {
    const std::size_t step = std::min(remaining, kContentStepBytes);
    MakeRoom(buffer, step);
    reader.ReadExactly(buffer.FreeBegin(), buffer.FreeBegin() + step);
    // The free position advances only after the whole step was read, so a step cut short by an
    // exception never counts as pending data. The octets appended before it stay in the buffer.
    buffer.SetFreeBegin(buffer.FreeBegin() + step);
    remaining -= step;
  }
}

std::uint32_t ReadDERLength(DataReader& reader) { return ReadLengthOctets(reader).length; }
