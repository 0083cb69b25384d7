#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The proxy through which the relay reaches its parent and the Internet, as one record of
// settings. ParentRelayConfiguration reads it from the relay's settings; the EDR relay reads the
// same operations for its own transfers. Texts are valid while the record lives.
class ProxyInfo {
 public:
  virtual ~ProxyInfo() = default;

  // The proxy's host or address, optionally after "http://" or "https://"; empty for none.
  virtual UText<UTF8> ProxyServer() const = 0;
  virtual UText<UTF8> ProxyUser() const = 0;
  // The plain password (decoded from its protected form on the first call).
  virtual UText<UTF8> ProxyPassword() = 0;
  virtual std::int32_t ProxyPort() const = 0;
  // A comma list of "basic", "digest", "negotiate", "ntlm", "digest_ie"; empty for all but the
  // last.
  virtual UText<UTF8> ProxyAuthMethodsAllowed() const = 0;
  // The hosts and domain suffixes that bypass the proxy, comma-separated.
  virtual UText<UTF8> ProxyExceptionList() const = 0;
  // Whether requests down the tree (to child relays and clients) use the proxy too.
  virtual bool UseProxyForDownstream() const = 0;
  // Whether every request tunnels through the proxy with CONNECT.
  virtual bool UseSecureTunnel() const = 0;
};
