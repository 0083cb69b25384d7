#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Text/GrowableBuffer.h"

// Reading whole DER elements from a stream (the PKCS#7 stream readers cut their input at element
// boundaries). Input comes from peers: every length is checked and storage grows only with the
// bytes that actually arrive. Threads: pure functions over the caller's reader and buffer.

// Appends one complete element to the buffer's pending data: the identifier octets (one, or more
// while a continuation byte has its top bit set), the length octets (ReadDERLength) and exactly
// that many content bytes. The identifier and length octets must fit in the buffer's free room
// (DataOverflow otherwise); the content grows the buffer as it arrives. A stream that ends early
// raises NoMoreData.
void ReadDERElement(DataReader& reader, GrowableBuffer& buffer);
// One DER length: a byte below 0x80 is the length; 0x81-0x84 give the number of big-endian length
// bytes that follow. The indefinite length (0x80) and more than 4 length bytes raise
// ASN1Decode_Failed.
std::uint32_t ReadDERLength(DataReader& reader);
