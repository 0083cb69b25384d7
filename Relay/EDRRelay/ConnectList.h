#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Portable/Vantreel/Text/UText.h"

// How a key matched the connect list.
enum class ConnectListMatch { kNone, kExact, kSuffix };

// The endpoints that EDR agents may tunnel to, from the ";"-separated ConnectList setting. Each
// entry keeps its key: host + ":" + port after SplitHostPort (default port "80"), less the bytes
// that EscapeHostPort drops. A key S is allowed when it equals an entry's key K (exact) or is
// longer and ends with "." followed by K (suffix), so "b.example:8443" allows "x.b.example:8443"
// and not "xb.example:8443", and "*.corp.example" (key ".corp.example:80") allows
// "a..corp.example:80" but not "a.corp.example:80". Matching compares texts only, at most K's
// length plus one byte per entry, so a client's Host costs time linear in its length whatever it
// holds. Ownership: owns its keys. Threads: built once before use, then read from any thread.
class ConnectList {
 public:
  // A Host value longer than this is never allowed.
  static constexpr std::size_t kMaxHostBytes = 1024;

  // Splits the setting at every ";" and adds each piece untrimmed, an empty piece included; the
  // rest after the last ";" only when it is not empty (a trailing ";" adds nothing). An empty text
  // adds nothing.
  void Build(UText<UTF8> setting, bool logEntries = true);
  // Adds one entry, with the "debug" line "Adding regex \"^(.*\.)*{EscapeHostPort(key)}$\" to
  // ConnectList" unless told not to (the EDR threads' copies).
  void Add(UText<UTF8> entry, bool logEntry = true);

  // The key of a Host value or a CONNECT target: host + ":" + port after SplitHostPort with the
  // default port "80".
  static std::string KeyOf(UText<UTF8> value);
  // How the key matches, the first matching entry in list order deciding.
  ConnectListMatch Match(std::string_view key) const noexcept;
  // Match of a Host value: none when it is longer than kMaxHostBytes (nothing compared).
  ConnectListMatch MatchHost(UText<UTF8> host) const;

  std::size_t Size() const noexcept { return keys_.size(); }
  // Bytes compared by Match since the list was made.
  std::uint64_t ComparedBytesForTest() const noexcept {
    return comparedBytes_.load(std::memory_order_relaxed);
  }

 private:
  std::vector<std::string> keys_;
  mutable std::atomic<std::uint64_t> comparedBytes_{0};
};
