#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "Shared/Portable/Vantreel/Values/IPSubnet.h"

class HTTPPlugInInterface;
class PeerAccountLookup;

// Who may hand the relay news to act on and pass down: a POST to "notify", and the "NotifyClient"
// and "NotifyAllClients" requests of the registration plug-in. Only the parent may: a sender is
// taken when its address is one of the addresses of the host of the registration setting
// "ParentRelayURL" (resolved through the system's resolver, the answer kept at most kCacheLifetime
// and asked again when the host changes; unset, no host is the parent), and, when that address is
// a loopback one (127.0.0.0/8, ::1), any local program could use it, so the sender's socket must
// be owned by a local client account as for the relay's own agent (IsLocalClientConnection); or
// when its address lies in one of the subnets of the client
// setting "VYDRelay" "Notify" "AllowedSenders" (";"-separated, each "{address}/{prefix length}" or a
// bare address for that host alone; default empty; read at each check). IPv4-mapped IPv6 addresses
// count as their IPv4 form on both sides.
// Ownership: each plug-in that takes news owns one. Threads: any number of request threads; the
// cached answer is guarded, and the resolver runs outside the lock.
class NotificationSenderCheck {
 public:
  // The addresses of a host name or address literal (without brackets); none when it cannot be
  // resolved. Must not raise.
  using HostResolver = std::function<std::vector<IPAddress>(UText<UTF8> host)>;
  static constexpr std::int64_t kCacheLifetime = 60'000'000;

  // `accounts`, when given, names the owners of loopback senders (IsLocalClientConnection); it is
  // borrowed and outlives the check.
  explicit NotificationSenderCheck(HostResolver resolve = &ResolveHostAddresses,
                                   PeerAccountLookup* accounts = nullptr);
  NotificationSenderCheck(const NotificationSenderCheck&) = delete;
  NotificationSenderCheck& operator=(const NotificationSenderCheck&) = delete;

  // The gate of a request that carries news, before anything of its body is read: true when the
  // client may send news. Otherwise it answers 403 (MakeStatusResponse: empty body, agent status
  // "0"), writes "Refused notification from {address}" on "critical" and returns false; the caller
  // then reads nothing, queues nothing and ends the request. Raises what the interface raises
  // (stop, a client gone).
  bool AdmitSender(HTTPPlugInInterface& interface);

  // Whether the sender at the address, on the connection `socket` of this side (-1: none, so no
  // loopback sender is the parent), may send news (see above).
  bool IsAllowedSender(IPAddress sender, int socket = -1);

  // The system resolver (getaddrinfo, TCP addresses of both families).
  static std::vector<IPAddress> ResolveHostAddresses(UText<UTF8> host);

 private:
  // The parent host's addresses, from the cache or asked anew.
  std::vector<IPAddress> ParentAddresses();

  HostResolver resolve_;
  PeerAccountLookup* accounts_;
  Mutex lock_;
  // Guarded by lock_: the host last resolved, its addresses, and when (monotonic).
  CopiedUString<UTF8> cachedHost_;
  std::vector<IPAddress> cachedAddresses_;
  std::int64_t resolvedAt_ = 0;
  bool hasCache_ = false;
};

// The subnets of an "AllowedSenders" text: the ";"-separated entries, blanks around them ignored,
// each a subnet ("10.1.0.0/16") or a single address ("10.1.2.3" as "10.1.2.3/32", "::1" as
// "::1/128"). An entry that is neither is skipped and named in a "debug" line "Ignoring invalid
// AllowedSenders entry {entry}". Never raises on any input but exhausted memory.
std::vector<IPSubnet> ParseAllowedSenders(UText<UTF8> text);

// Whether the address lies in the subnet: same family and equal network bits (an IPv4-mapped
// address counts as IPv4).
bool IsAddressInSubnet(IPAddress address, const IPSubnet& subnet) noexcept;
