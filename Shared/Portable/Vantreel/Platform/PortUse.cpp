/*
 * Walks the text of a TCP socket table line by line, takes the local address and port from field 1
 * and the state from field 3, and keeps the weightiest use among the lines that match. FindPortUse
 * runs both tables through this and merges the two answers. Parsing works on views into the table
 * text, which must outlive the call.
 */
#include "Shared/Portable/Vantreel/Platform/PortUse.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

// The states of the tables (include/net/tcp_states.h), in hexadecimal there.
constexpr unsigned kFinWait1 = 0x04;
constexpr unsigned kFinWait2 = 0x05;
constexpr unsigned kTimeWait = 0x06;
constexpr unsigned kLastAck = 0x09;
constexpr unsigned kListen = 0x0A;
constexpr unsigned kClosing = 0x0B;

// Ranks the uses for WeightierPortUse. The ranking is not that of the enumerators' own values,
// where kLingering is the highest.
int Weight(PortUse use) noexcept {
  switch (use) {
    case PortUse::kListening:
      return 3;
    case PortUse::kConnected:
      return 2;
    case PortUse::kLingering:
      return 1;
    case PortUse::kUnknown:
      break;
  }
  return 0;
}

std::optional<std::uint32_t> Hexadecimal(std::string_view text) noexcept {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops without an error at the first character that is no digit, so the end is
  // compared too: "1F9G" is refused, not read as 1F9. A number beyond 32 bits comes back as an
  // error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// "0100007F:1F90" (IPv4) or 32 hexadecimal digits and a port (IPv6): the words of the address as
// the system wrote them from its memory, so copied back in this machine's byte order.
std::optional<IPAddress> LocalAddress(std::string_view field, std::uint16_t& port) noexcept {
  const std::size_t colon = field.find(':');
  // Each 32-bit word takes eight digits, so a colon at 8 means one word (IPv4) and at 32 four
  // words (IPv6).
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> portValue = Hexadecimal(field.substr(colon + 1));
  if (!portValue || *portValue > 0xFFFF || field.size() - colon - 1 != 4) {
    return std::nullopt;
  }
  // Unlike the address, the port is written as a plain number: 1F90 is 8080 on any machine.
  port = static_cast<std::uint16_t>(*portValue);
  std::uint32_t words[4] = {};
  for (std::size_t word = 0; word < colon / 8; ++word) {
    const std::optional<std::uint32_t> value = Hexadecimal(field.substr(word * 8, 8));
    if (!value) {
      return std::nullopt;
    }
    words[word] = *value;
  }
  sockaddr_storage storage{};
  if (colon == 8) {
    auto& socketAddress = reinterpret_cast<sockaddr_in&>(storage);
    socketAddress.sin_family = AF_INET;
    // On a little-endian machine "0100007F" is the number 0x0100007F, which lies in memory as 7F
    // 00 00 01, the network-order bytes of 127.0.0.1.
    std::memcpy(&socketAddress.sin_addr, words, sizeof socketAddress.sin_addr);
  } else {
    auto& socketAddress = reinterpret_cast<sockaddr_in6&>(storage);
    socketAddress.sin6_family = AF_INET6;
    std::memcpy(&socketAddress.sin6_addr, words, sizeof socketAddress.sin6_addr);
  }
  IPAddress address = IPAddress::FromSocketAddress(reinterpret_cast<const sockaddr&>(storage));
  address.UnmapIPv4();
  return address;
}

// The whitespace-separated field of the line, counted from 0; empty past its end.
std::string_view Field(std::string_view line, std::size_t index) noexcept {
  std::size_t at = 0;
  for (std::size_t field = 0;; ++field) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) {
      return {};
    }
    // For the last field find_first_of gives npos, which min turns into the line's end; the next
    // search then starts there and finds nothing.
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    if (field == index) {
      return line.substr(at, end - at);
    }
    at = end;
  }
}

// CLOSE-WAIT falls to the default and counts as connected, since its program has not yet closed
// its own end.
PortUse UseOfState(unsigned state) noexcept {
  switch (state) {
    case kListen:
      return PortUse::kListening;
    case kTimeWait:
    case kFinWait1:
    case kFinWait2:
    case kClosing:
    case kLastAck:
      return PortUse::kLingering;
    default:
      return PortUse::kConnected;
  }
}

// A file that cannot be opened gives an empty text, in which ReadPortUse finds no line, so a
// missing tcp6 table leaves the answer of the tcp table standing.
std::string ReadFile(const char* path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

PortUse WeightierPortUse(PortUse a, PortUse b) noexcept { return Weight(a) >= Weight(b) ? a : b; }

PortUse ReadPortUse(std::string_view table, const IPAddress& address, std::uint16_t port) noexcept {
  IPAddress wanted = address;
  wanted.UnmapIPv4();
  PortUse use = PortUse::kUnknown;
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    const std::string_view line = table.substr(0, end);
    // Drops the line and its newline. A last line without a newline would otherwise ask to remove
    // one character more than is left, which is undefined.
    table.remove_prefix(std::min(end + 1, table.size()));
    std::uint16_t linePort = 0;
    // The table's heading drops out here: its field 1 has no colon, so it gives no address.
    const std::optional<IPAddress> local = LocalAddress(Field(line, 1), linePort);
    const std::optional<std::uint32_t> state = Hexadecimal(Field(line, 3));
    if (!local || !state || linePort != port ||
        !(wanted.IsZero() || local->IsZero() || *local == wanted)) {
      continue;
    }
    use = WeightierPortUse(use, UseOfState(*state));
  }
  return use;
}

PortUse FindPortUse(const IPAddress& address, std::uint16_t port) noexcept {
  try {
    return WeightierPortUse(ReadPortUse(ReadFile("/proc/net/tcp"), address, port),
                            ReadPortUse(ReadFile("/proc/net/tcp6"), address, port));
  } catch (...) {
    // Memory ran out for the tables: what holds the port stays unknown.
    return PortUse::kUnknown;
  }
}
