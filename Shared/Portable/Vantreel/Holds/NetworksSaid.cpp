/*
 * Decides under one lock whether a network is named, covered by the shared line or passed over.
 * Hear updates the times it judges by, so asking twice gives different answers. Forget frees a
 * place and rearms the shared line.
 */
#include "Shared/Portable/Vantreel/Holds/NetworksSaid.h"

#include "Shared/Portable/Vantreel/Time/Clock.h"

// Times are microseconds. A network heard each minute never reaches the quiet spell, so it falls
// due 3,600 seconds after it was named.
bool NetworksSaid::IsDue(const Said& said, std::int64_t now) noexcept {
  return now - said.heard >= kQuietSpell || now - said.named >= kRenewal;
}

NetworksSaid::Say NetworksSaid::Hear(const AddressNetworks::Network& network) {
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  const auto memory = memory_.Lock();
  const auto found = memory->said.find(network);
  if (found != memory->said.end()) {
    // Judged before heard is overwritten; afterwards the quiet time would always be zero.
    const bool due = IsDue(found->second, now);
    found->second.heard = now;
    if (!due) {
      return Say::kNothing;
    }
    found->second.named = now;
    return Say::kNetwork;
  }
  if (memory->said.size() >= kNetworksNamed) {
    // The place of the network heard least recently of those that would be named again anyway.
    auto stale = memory->said.end();
    for (auto said = memory->said.begin(); said != memory->said.end(); ++said) {
      if (IsDue(said->second, now) &&
          (stale == memory->said.end() || said->second.heard < stale->second.heard)) {
        stale = said;
      }
    }
    if (stale == memory->said.end()) {
      if (memory->othersEver && now - memory->othersSaid < kRenewal) {
        return Say::kNothing;
      }
      memory->othersEver = true;
      memory->othersSaid = now;
      return Say::kOthers;
    }
    // Erasing one before adding one keeps the size at 256.
    memory->said.erase(stale);
  }
  memory->said.emplace(network, Said{now, now});
  return Say::kNetwork;
}

void NetworksSaid::Forget(const ClientAddressKey& address) {
  const auto memory = memory_.Lock();
  if (memory->said.erase(AddressNetworks::WidestOf(address)) != 0) {
    // The memory has room: a network it cannot name later is told of again.
    memory->othersEver = false;
  }
}
