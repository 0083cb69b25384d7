#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/ByteVector.h"

// Random bytes from libcrypto's generator (RAND_bytes), the source of nonces, boundaries and
// serials. A failure of the generator raises RAND_bytesFailed. Threads: any thread.

// Fills the buffer.
void RandomBytes(void* buffer, std::size_t count);
// 32 random bits.
std::uint32_t RandomUInt32();
// A new vector of that many random bytes.
ByteVector RandomByteVector(std::size_t count);
