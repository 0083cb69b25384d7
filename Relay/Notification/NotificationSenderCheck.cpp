/*
 * Decides by address whether a request may bring notifications, and answers 403 when it may not.
 * The sender's address is first put into IPv4 form where it has one, then compared with the
 * resolved addresses of the parent's host and, failing that, with the configured subnets; a match
 * in either admits it. Request threads share the last resolved answer, which is kept with its host
 * and time under one lock.
 */
#include "Relay/Notification/NotificationSenderCheck.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

#include "Relay/ClientRegister/LocalClientAccount.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// The host of the parent's registration URL, without the brackets of an IPv6 literal; empty when
// the setting is unset or its URL names none. The default URL of the setting (a loopback address
// any local program can use) names no parent here.
CopiedUString<UTF8> ParentHost() {
  const ConfigurationString url(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                "ParentRelayURL", "");
  const URLInfo info(url.Value());
  if (!info.HasAuthority()) {
    return CopiedUString<UTF8>();
  }
  UText<UTF8> host = info.Host();
  if (host.Length() >= 2 && host.begin()[0] == '[' && host.end()[-1] == ']') {
    host = UText<UTF8>(host.begin() + 1, host.end() - 1);
  }
  return CopiedUString<UTF8>(host);
}

IPAddress Unmapped(IPAddress address) {
  address.UnmapIPv4();
  return address;
}

// An address of this machine that any local program may use: 127.0.0.0/8 or ::1.
bool IsLoopbackSender(const IPAddress& unmapped) {
  return unmapped.IsIPv6() ? unmapped.IsLoopback() : unmapped.AddressBytes()[12] == 127;
}

// One entry of "AllowedSenders", or nothing when it is neither a subnet nor an address. A zone
// makes no sense in either and is refused; an IPv4-mapped subnet of 96 bits or more is its IPv4
// form, a shorter one is refused (its IPv4 part would be ambiguous).
std::optional<IPSubnet> ParseAllowedSender(UText<UTF8> entry) {
  const auto [addressText, prefixText] = SplitAtFirst(entry, "/");
  const UText<UTF8> address = prefixText.IsEmpty() ? entry : addressText;
  IPAddress network = IPAddress::Parse(address);
  if (address.IsEmpty() || !network.IsValid() || !network.Zone().IsEmpty()) {
    return std::nullopt;
  }
  std::uint32_t length = network.IsIPv6() ? 128 : 32;
  if (!prefixText.IsEmpty() || !addressText.IsEmpty()) {
    UInt64 given = 0;
    if (prefixText.Length() > 3 ||
        ParseDecimal<UInt64>(prefixText, given) != NumeralStatus::kValid || given > length) {
      return std::nullopt;
    }
    length = static_cast<std::uint32_t>(given);
  }
  if (network.IsIPv4Mapped()) {
    if (length < 96) {
      return std::nullopt;
    }
    network.UnmapIPv4();
    length -= 96;
  }
  // A host part that is not zero ("10.1.2.3/24") is taken as the network it lies in.
  return IPSubnet(network.ApplyPrefix(length, false), length);
}

}  // namespace

NotificationSenderCheck::NotificationSenderCheck(HostResolver resolve,
                                                 PeerAccountLookup* accounts)
    : resolve_(std::move(resolve)), accounts_(accounts) {}

bool NotificationSenderCheck::AdmitSender(HTTPPlugInInterface& interface) {
  const IPAddress sender = interface.ClientAddress();
  if (IsAllowedSender(sender, interface.RequestParameters().Connection().Socket())) {
    return true;
  }
  // Logged before the answer goes out, so the refusal is on record even when sending raises
  // because the client has gone.
  if (IsLogEnabled(kCriticalChannel)) {
    LogMessage(kCriticalChannel) << "Refused notification from "
                                 << IPAddress::Format(sender).Text();
  }
  SendHTTPResponse(interface.ResponseReceiver(), MakeStatusResponse(403));
  return false;
}

bool NotificationSenderCheck::IsAllowedSender(IPAddress sender, int socket) {
  sender.UnmapIPv4();
  for (const IPAddress& parent : ParentAddresses()) {
    if (Unmapped(parent) == sender) {
      if (!IsLoopbackSender(sender) ||
          (socket >= 0 && IsLocalClientConnection(socket, accounts_))) {
        return true;
      }
      break;
    }
  }
  const ConfigurationString allowed(kClientSettings, "VYDRelay", "Notify", "AllowedSenders", "");
  for (const IPSubnet& subnet : ParseAllowedSenders(allowed.Value())) {
    if (IsAddressInSubnet(sender, subnet)) {
      return true;
    }
  }
  return false;
}

std::vector<IPAddress> NotificationSenderCheck::ParentAddresses() {
  const CopiedUString<UTF8> host = ParentHost();
  if (host.IsEmpty()) {
    return {};
  }
  Clock& clock = CurrentClock();
  {
    // The host is part of the match, so a changed setting is resolved at once. An answer aged 59
    // seconds is reused; at 60 seconds (60,000,000 microseconds) it is asked for again.
    CriticalSectionLock hold(lock_);
    if (hasCache_ && cachedHost_.Text() == host.Text() &&
        clock.MonotonicMicroseconds() - resolvedAt_ < kCacheLifetime) {
      return cachedAddresses_;
    }
  }
  // Several threads may resolve at the same time, since the lock is not held here; the last one to
  // store its answer sets the cache.
  std::vector<IPAddress> addresses = resolve_(host.Text());
  // Taken after the lookup, so that a slow one does not use up the lifetime. An empty answer is
  // cached too, which keeps a failing name from being looked up at every request.
  const std::int64_t resolvedAt = clock.MonotonicMicroseconds();
  CriticalSectionLock hold(lock_);
  cachedHost_ = host;
  cachedAddresses_ = addresses;
  resolvedAt_ = resolvedAt;
  hasCache_ = true;
  return addresses;
}

std::vector<IPAddress> NotificationSenderCheck::ResolveHostAddresses(UText<UTF8> host) {
  const std::string name = host.StdString();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<IPAddress> addresses;
  // A name with a NUL inside would reach getaddrinfo cut short and resolve as a different host.
  if (name.find('\0') != std::string::npos ||
      ::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
    return addresses;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr != nullptr) {
      const IPAddress address = IPAddress::FromSocketAddress(*entry->ai_addr);
      if (address.IsValid()) {
        addresses.push_back(address);
      }
    }
  }
  return addresses;
}

std::vector<IPSubnet> ParseAllowedSenders(UText<UTF8> text) {
  std::vector<IPSubnet> subnets;
  for (const UText<UTF8> entry : SplitTextAt(text, ";", true)) {
    if (std::optional<IPSubnet> subnet = ParseAllowedSender(entry)) {
      subnets.push_back(*subnet);
    } else if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Ignoring invalid AllowedSenders entry " << entry;
    }
  }
  return subnets;
}

bool IsAddressInSubnet(IPAddress address, const IPSubnet& subnet) noexcept {
  address.UnmapIPv4();
  if (address.Family() != subnet.Address().Family()) {
    return false;
  }
  const IPAddress network = address.ApplyMask(subnet.Netmask(), false);
  return network.AddressBytes() == subnet.Address().ApplyMask(subnet.Netmask(), false).AddressBytes();
}
