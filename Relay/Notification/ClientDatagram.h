#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "Relay/Notification/ClientMessage.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"

// The one UDP datagram that tells a client of a message. Numbers are unsigned 32-bit big-endian,
// texts raw bytes. Every datagram starts with a five-byte magic, the sequence number and the
// command number, and ends with "DONE":
//   "VYD10" every command but 9, 16, 20, 23, 24: argument1 (0 when absent); 21 bytes.
//   "VYD11" 9, 16, 23: argument1, argument2 (0 when absent); 25 bytes.
//   "VYD12" 20, the wake-on-LAN forward: the subnet's 4 (IPv4) or 16 (IPv6) address bytes, its
//           prefix length in one byte, the number N of MAC addresses, their 6 x N bytes decoded
//           from the Base64 payload and zero bytes up to 120; 146 or 158 bytes.
//   "VYD13" 24, the push notification: the byte lengths T and P of the type and payload texts
//           (not argument1 and argument2), then both texts; 25 + T + P bytes.
// Threads: pure functions on the caller's buffer.

inline constexpr std::size_t kClientDatagramBytes = 512;
// The most times one datagram is sent (the repetition count travels in 8 bits); a larger setting
// counts as this, so that 256 does not silently turn notifications off.
inline constexpr std::uint32_t kMaxDatagramRepetitions = 255;
// The room the MAC addresses of a wake-on-LAN forward take: 20 addresses of 6 bytes.
inline constexpr std::size_t kWakeOnLANMACBytes = 120;

using ClientDatagramBuffer = std::array<char, kClientDatagramBytes>;

// Builds the datagram of the message with the sequence number into the buffer and answers the
// bytes to send, at the buffer's start. The push texts and then the trailer are cut where they
// would pass the 512 bytes (the lengths still count the whole texts); absent push texts count as
// empty. An empty answer sends nothing: a wake-on-LAN forward without subnet or payload, or whose
// payload holds more than 120 bytes (a byte left unread after the 120th, a stray character
// included) or a length that is not a multiple of 6.
ConstByteRange BuildClientDatagram(const ClientMessage& message, std::uint32_t sequenceNumber,
                                   ClientDatagramBuffer& buffer);
