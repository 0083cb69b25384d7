#pragma once
#include <cstdint>
#include <string_view>

#include "Shared/Portable/Vantreel/Holds/HoldLog.h"

// What the report buffer says on "critical" of how it kept its shares, once per network
// (HoldLog.h), each line naming its true cause:
//   "Report buffer: took back a request ({units} {unit}) of {victim network}, which held the most,
//   for a request of {asker network}";
//   "Report buffer: refused a request of {network}: {why}", the why being, for a request whose
//   declared size (or one file more) does not fit beside what the buffer holds written, "it
//   declares {n} bytes, and the buffer holds {n} of its {n} bytes and {n} of its {n} files written
//   (\"Overloaded buffer directory\")", and otherwise, when only what others hold or keep stood in
//   its way, "no room for it beside what the buffer holds, and no network that would still hold
//   more of its files or bytes than its own has any to give back (\"Overloaded buffer
//   directory\")".
// Threads: any; never raises.
class BufferLines {
 public:
  // What a refused request asked and what the buffer held written beside its limits.
  struct Refusal {
    std::uint64_t declaredBytes = 0;
    std::uint64_t askedFiles = 0;
    std::uint64_t writtenFiles = 0;
    std::uint64_t writtenBytes = 0;
    std::uint64_t maxCount = 0;
    std::uint64_t maxBytes = 0;
  };

  void TakenBack(const ClientAddressKey& victim, const ClientAddressKey& asker,
                 std::uint64_t units, std::string_view unit) noexcept;
  void Refused(const ClientAddressKey& asker, const Refusal& refusal) noexcept;

  // Whether the request does not fit beside what is written, whatever others hold.
  static bool IsTooLarge(const Refusal& refusal) noexcept;

 private:
  HoldLog said_{"Report buffer"};
};
