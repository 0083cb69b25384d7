// The server's binding-address list, an admin-edited setting ("BindAddressList"): ";"-separated
// addresses. Parsing never fails; what it keeps are valid addresses, none twice, no link-local
// IPv6 address without its zone, at most one per piece; an empty text is the one address "any".
// Each address kept makes a native socket address for the server's port. The first byte chooses a
// dual-stack or an IPv4-only machine; the rest is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/Server/BindAddressList.h"
#include "Shared/Portable/Vantreel/Platform/SocketAddress.h"
#include "Shared/Portable/Vantreel/Platform/SocketProtocols.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The machine's census less IPv6: an IPv4-only machine.
SocketProtocolCensus CensusWithoutIPv6() {
  SocketProtocolCensus census = CountSocketProtocols();
  census.ipv6 = census.tcpOverIPv6 = census.udpOverIPv6 = 0;
  census.tcp = census.tcpOverIPv4;
  census.udp = census.udpOverIPv4;
  return census;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const bool dualStack = (input.TakeByte() & 1) != 0;
  static const bool started = StartSocketSystem(0, 0, nullptr);
  static_cast<void>(started);
  SocketSystem::Instance().CountProtocols(dualStack ? &CountSocketProtocols : &CensusWithoutIPv6);
  const std::string_view rest = input.Rest();
  const UText<UTF8> text(rest.data(), rest.data() + rest.size());

  const std::vector<IPAddress> addresses = ParseBindAddressList(text);
  if (text.IsEmpty()) {
    FUZZ_CHECK(addresses.size() == 1 && addresses[0].IsZero() && addresses[0].IsValid());
    FUZZ_CHECK(addresses[0].IsIPv6() == IsDualStack());
    return 0;
  }
  FUZZ_CHECK(addresses.size() <=
             static_cast<std::size_t>(std::count(rest.begin(), rest.end(), ';')) + 1);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const IPAddress& address = addresses[i];
    FUZZ_CHECK(address.IsValid());
    FUZZ_CHECK(FindBindAddress(addresses, address) == addresses.begin() + static_cast<long>(i));
    const auto& bytes = address.AddressBytes();
    FUZZ_CHECK(!(address.IsIPv6() && bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80 &&
                 address.Zone().IsEmpty()));
    const SocketAddress native(address, 52311, IsDualStack());
    if (native.IsValid()) {
      FUZZ_CHECK(native.Length() > 0);
      FUZZ_CHECK(native.IsMapped() || native.Family() == (address.IsIPv6() ? AF_INET6 : AF_INET));
    }
  }
  return 0;
}
