#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Relay/Mailbox/MailboxResponse.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"

// Little-endian fields for the byte tables of the mailbox tests.
inline std::string LE(std::uint64_t value, std::size_t bytes) {
  std::string out;
  for (std::size_t index = 0; index < bytes; ++index) {
    out.push_back(static_cast<char>((value >> (8 * index)) & 0xFF));
  }
  return out;
}
inline std::string U32(std::uint32_t value) { return LE(value, 4); }
inline std::string U64(std::uint64_t value) { return LE(value, 8); }
// A length-prefixed byte field.
inline std::string Bytes(const std::string& bytes) {
  return U32(static_cast<std::uint32_t>(bytes.size())) + bytes;
}
// The binary form of a response.
inline std::string Written(const MailboxResponse& response) {
  std::string bytes;
  StringReceiver output(bytes);
  MailboxResponse::Write(output, response);
  return bytes;
}
