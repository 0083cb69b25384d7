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
//   (\"Overloaded buffer directory\")" (unless its caller says that itself: report intake), when
//   only what its own network holds or keeps stood in its way (nobody else holds any), "no room
//   for it beside what its own network holds: bodies under way and reports waiting for the parent
//   (\"Overloaded buffer directory\")", and otherwise, when what others hold or keep stood in its
//   way, "no room for it beside what the buffer holds, and no network that would still hold more
//   of its files or bytes than its own has any to give back (\"Overloaded buffer directory\")";
//   for a network whose reports the parent refuses (RefusedPoster), "its network holds {n} files
//   and {n} bytes of reports the parent refuses, set aside in Debug/ or kept in the buffer, and
//   {cause} (\"Overloaded buffer directory\")", the cause being "they reach the bound of what
//   Debug/ holds (half the buffer's limits: {n} files, {n} bytes)", or, for a network holding at
//   least half of the most one holds, "reports are left out at the bound of what Debug/ holds
//   (half the buffer's limits), and the networks holding most of them are refused first (the most
//   one holds: {n} files, {n} bytes)" or "the buffer's last eighth ({n} files, {n} bytes) stays
//   open to networks holding less of them (the most one holds: {n} files, {n} bytes)".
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
    // Nobody but the asker's network holds any of the buffer's ledgers.
    bool ownNetworkAlone = false;
    // The caller says a refusal for what is written itself.
    bool sizeSaidByCaller = false;
  };
  // Why a network whose reports the parent refuses was refused, and what it holds of them.
  struct PosterRefusal {
    enum Cause { kLeftOut, kAtTheBound, kAtTheReserve };
    Cause cause = kAtTheReserve;
    std::uint64_t refusedFiles = 0;
    std::uint64_t refusedBytes = 0;
    std::uint64_t maxCount = 0;
    std::uint64_t maxBytes = 0;
    // The most any network holds of them.
    std::uint64_t mostFiles = 0;
    std::uint64_t mostBytes = 0;
  };

  void TakenBack(const ClientAddressKey& victim, const ClientAddressKey& asker,
                 std::uint64_t units, std::string_view unit) noexcept;
  void Refused(const ClientAddressKey& asker, const Refusal& refusal) noexcept;
  void RefusedPoster(const ClientAddressKey& asker, const PosterRefusal& refusal) noexcept;

  // Whether the request does not fit beside what is written, whatever others hold.
  static bool IsTooLarge(const Refusal& refusal) noexcept;

 private:
  HoldLog said_{"Report buffer"};
};
