#include "Shared/Portable/Vantreel/Holds/ThisMachine.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

namespace {

// The address without an IPv4 mapping, for comparing bytes.
IPAddress Unmapped(IPAddress address) noexcept {
  address.UnmapIPv4();
  return address;
}

bool SameAddress(const IPAddress& a, const IPAddress& b) noexcept {
  return a.IsIPv6() == b.IsIPv6() && a.AddressBytes() == b.AddressBytes();
}

}  // namespace

ThisMachine::ThisMachine(AddressList addresses) : list_(addresses) {}

IPAddress ThisMachine::Address() noexcept {
  return IPAddress(IPAddress::IPv6{{0, 0, 0, 0, 0, 0, 0, 1}});
}

AddressNetworks::Network ThisMachine::WidestNetwork() noexcept {
  return AddressNetworks::WidestOf(ClientAddressKey::Of(Address()));
}

IPAddress ThisMachine::CountedAddress(const IPAddress& client) {
  if (client.IsLoopback() || IsOwnAddress(client)) {
    return Address();
  }
  return client;
}

bool ThisMachine::IsOwnAddress(const IPAddress& client) {
  const IPAddress address = Unmapped(client);
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  CriticalSectionLock hold(lock_);
  // listed_ forces the first listing: with the clock at 5'000'000, now - 0 would fall short of
  // 60'000'000.
  if (list_ != nullptr && (!listed_ || now - listedAt_ >= kListInterval)) {
    // Set before list_() runs, so a listing that throws also waits out the interval instead of
    // being retried for each client.
    listed_ = true;
    listedAt_ = now;
    addresses_.clear();
    try {
      for (const IPAddress& own : list_()) {
        addresses_.push_back(Unmapped(own));
      }
    } catch (const std::exception&) {
      // None listed: loopback alone is this machine until the next listing.
    }
  }
  return std::any_of(addresses_.begin(), addresses_.end(),
                     [&](const IPAddress& own) { return SameAddress(own, address); });
}
