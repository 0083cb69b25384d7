/*
 * Decides whether a tunnel may dial a given socket address, and predicts from host text and port
 * what listing an endpoint would achieve. LiteralAddressOf turns a Host into the address that the
 * constructor keeps as the one exemption from the local-address rule. RefusalOf then judges each
 * resolved address against that literal and the relay's ports, while ListingOf applies the same
 * two rules without resolving anything. An object's state is set in the constructor and not
 * changed afterwards, but the machine's addresses are fetched anew whenever a check needs them.
 */
#include "Relay/EDRRelay/EDRDialPolicy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"

EDRDialPolicy::EDRDialPolicy(std::optional<IPAddress> literal, std::vector<std::uint16_t> ownPorts,
                             MachineAddressList machineAddresses)
    : literal_(std::move(literal)),
      ownPorts_(std::move(ownPorts)),
      machineAddresses_(machineAddresses) {
  // Put through DialledAddress like every candidate in RefusalOf, so that both sides of the later
  // comparison have the same form.
  if (literal_) {
    literal_ = DialledAddress(*literal_);
  }
  std::erase(ownPorts_, std::uint16_t{0});
}

std::optional<IPAddress> EDRDialPolicy::LiteralAddressOf(std::string_view host,
                                                         ConnectListMatch match) {
  if (match != ConnectListMatch::kExact || host.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  sockaddr_storage address{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    const std::string text(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) != 1) {
      return std::nullopt;
    }
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    const std::string text(host);
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) != 1) {
      return std::nullopt;
    }
  }
  return IPAddress::FromSocketAddress(reinterpret_cast<const sockaddr&>(address));
}

std::uint16_t EDRDialPolicy::PortOf(const sockaddr_storage& address) noexcept {
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::optional<std::string> EDRDialPolicy::RefusalOf(const sockaddr_storage& address,
                                                    bool throughEntry) const {
  const IPAddress dialled =
      DialledAddress(IPAddress::FromSocketAddress(reinterpret_cast<const sockaddr&>(address)));
  if (!dialled.IsValid()) {
    return "not an IP address";
  }
  if (IsOwnPort(PortOf(address)) && IsThisMachine(dialled)) {
    return std::string(kOwnPort);
  }
  const bool isLiteral = literal_ && IsSameDialledAddress(*literal_, dialled);
  if (throughEntry && !isLiteral && (IsLoopbackOrUnspecified(dialled) || IsLinkLocal(dialled))) {
    return std::string(kLocalThroughName);
  }
  return std::nullopt;
}

bool EDRDialPolicy::IsOwnPort(std::uint16_t port) const {
  return std::find(ownPorts_.begin(), ownPorts_.end(), port) != ownPorts_.end();
}

bool EDRDialPolicy::IsThisMachine(const IPAddress& dialled) const {
  return IsThisMachineAddress(dialled, machineAddresses_());
}

EDRDialPolicy::Listing EDRDialPolicy::ListingOf(std::string_view host, std::uint16_t port) const {
  Listing listing;
  const bool ownPort = IsOwnPort(port);
  const std::optional<IPAddress> literal = LiteralAddressOf(host, ConnectListMatch::kExact);
  if (literal) {
    // A literal address, listed as an exact entry, is dialled there: but never the relay's port.
    if (ownPort && IsThisMachine(DialledAddress(*literal))) {
      listing.outcome = Listing::Outcome::kNever;
    }
    return listing;
  }
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  // A rooted name such as "localhost." is treated like "localhost"; one dot is removed.
  if (name.ends_with('.')) {
    name.pop_back();
  }
  std::optional<IPAddress> named;
  if (name == "localhost" || name.ends_with(".localhost")) {
    named = IPAddress("127.0.0.1");
  } else if (in_addr numeric{};
             name.find('\0') == std::string::npos && ::inet_aton(name.c_str(), &numeric) == 1) {
    // A number the resolver reads as an IPv4 address ("127.1", "0", "2130706433").
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &numeric, text, sizeof text);
    // Rewritten as dotted text: "2130706433" is 0x7F000001, hence 127.0.0.1.
    named = IPAddress(UText<UTF8>(text));
  }
  if (!named || !(IsLoopbackOrUnspecified(*named) || IsLinkLocal(*named))) {
    return listing;
  }
  // Link-local addresses are not tested against the machine's interfaces here, so on a relay port
  // they still get the literal suggestion below.
  if (ownPort && IsLoopbackOrUnspecified(*named)) {
    listing.outcome = Listing::Outcome::kNever;
    return listing;
  }
  listing.outcome = Listing::Outcome::kOnlyTheLiteral;
  listing.literal = IPAddress::Format(*named).Text().StdString() + ":" + std::to_string(port);
  return listing;
}
