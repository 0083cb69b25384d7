#pragma once
#include <cstdint>
#include <string_view>

#include "Shared/Portable/Vantreel/Holds/HoldLog.h"

// What the report buffer says on "critical" of how it kept its shares, once per network
// (HoldLog.h):
//   "Report buffer: took back a request ({units} {unit}) of {victim network}, which held the most,
//   for a request of {asker network}";
//   "Report buffer: refused a request of {network}: no room for it beside what the buffer holds,
//   and no network that would still hold more of its files or bytes than its own has any to give
//   back (\"Overloaded buffer directory\")".
// Threads: any; never raises.
class BufferLines {
 public:
  void TakenBack(const ClientAddressKey& victim, const ClientAddressKey& asker,
                 std::uint64_t units, std::string_view unit) noexcept;
  void Refused(const ClientAddressKey& asker) noexcept;

 private:
  HoldLog said_{"Report buffer"};
};
