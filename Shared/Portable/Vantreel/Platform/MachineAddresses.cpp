#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"

namespace {

struct InterfaceListFreer {
  void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};

}  // namespace

std::vector<IPAddress> MachineAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    RaiseLastSocketError();
  }
  const std::unique_ptr<ifaddrs, InterfaceListFreer> owned(list);
  std::vector<IPAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr ||
        (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)) {
      continue;
    }
    const IPAddress address = IPAddress::FromSocketAddress(*entry->ifa_addr);
    if (address.IsValid() &&
        std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  return addresses;
}
