/*
 * Fills buffers from RAND_bytes, with the integer and vector forms both going through the one loop
 * that checks for failure.
 */
#include "Shared/Portable/Vantreel/OpenSSL/RandomBytes.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"

void RandomBytes(void* buffer, std::size_t count) {
  unsigned char* position = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    // RAND_bytes takes an int, so a large request is split: 3221225472 bytes become 2147483647 and
    // then 1073741825.
    const int step = static_cast<int>(std::min<std::size_t>(count, INT_MAX));
    if (RAND_bytes(position, step) != 1) {
      throw RAND_bytesFailed();
    }
    position += step;
    count -= static_cast<std::size_t>(step);
  }
}

std::uint32_t RandomUInt32() {
  std::uint32_t bits = 0;
  RandomBytes(&bits, sizeof bits);
  return bits;
}

ByteVector RandomByteVector(std::size_t count) {
  ByteVector bytes(count);
  RandomBytes(bytes.data(), count);
  return bytes;
}
