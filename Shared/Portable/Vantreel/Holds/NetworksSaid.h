#pragma once
#include <cstddef>
#include <cstdint>
#include <map>

#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// Which networks a line of one kind was said for (a take-back, a refusal, a full table), so that
// it is said once for each network while the condition lasts, an address counted in its widest
// (AddressNetworks.h), and said again when it comes back: a network said is named again when it
// is heard after kQuietSpell without being heard (a new spell of the condition), and when it is
// heard kRenewal after it was last named (a condition that lasts is said once an hour), so that
// the log names who enforces now, not only who did first.
// Bounded, for networks are keys an outsider chooses: at most kNetworksNamed are remembered. A new
// network heard while the memory is full takes the place of one that would be named again anyway
// (quiet for kQuietSpell, or named kRenewal ago; the one heard least recently first) and is named;
// when none would, it is not named, and one line for all such others is said, at most once each
// kRenewal, or once the memory had room again (Forget). So each kind says at most kNetworksNamed
// lines, and one for the others, in each kQuietSpell of a crowd that comes and goes, and a later
// attacker is named once the memory has a place to give (a kQuietSpell, an hour at most). Forget
// says a network may be said at once again (its condition cleared).
// Time: CurrentClock()'s monotonic reading. Threads: any; the memory's lock is held only to look up
// and change it, never while a line is written.
class NetworksSaid {
 public:
  static constexpr std::size_t kNetworksNamed = 256;
  // A network not heard for this long is named again when it comes back.
  static constexpr std::int64_t kQuietSpell = 600'000'000;
  // A network heard all along is named again this long after it was named.
  static constexpr std::int64_t kRenewal = 3'600'000'000;
  // What the caller says now of a network (Hear).
  enum class Say {
    kNothing,  // said already (by name, or in the line for the others)
    kNetwork,  // its line, naming the network
    kOthers,   // the one line for the networks the full memory does not name
  };

  NetworksSaid() = default;
  NetworksSaid(const NetworksSaid&) = delete;
  NetworksSaid& operator=(const NetworksSaid&) = delete;

  // Notes the network as heard now (the address's widest) and answers what to say of it.
  Say Hear(const ClientAddressKey& address) { return Hear(AddressNetworks::WidestOf(address)); }
  Say Hear(const AddressNetworks::Network& network);
  // The network may be said again at once.
  void Forget(const ClientAddressKey& address);
  // Nothing is remembered (a caller may spare the work of finding what to forget).
  bool IsEmpty() const { return memory_.Lock()->said.empty(); }

 private:
  // When a network was last named and last heard.
  struct Said {
    std::int64_t named;
    std::int64_t heard;
  };
  // Value-initialised by its guard: empty, nothing said.
  struct Memory {
    std::map<AddressNetworks::Network, Said> said;
    // When the line for the others was last said, if it was since the memory last had room.
    std::int64_t othersSaid;
    bool othersEver;
  };
  // The network would be named again if it were heard at `now`.
  static bool IsDue(const Said& said, std::int64_t now) noexcept;

  MutexGuarded<Memory> memory_;
};
