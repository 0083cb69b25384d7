#pragma once
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Platform/DataProtection.h"

class HTTPServerConfiguration;

// How the tunnels of one EDR thread leave the relay, refreshed from the settings once a minute:
// direct to the endpoint (DirectConnect, or no parent configured), through the parent relay, or
// through the proxy of the parent settings (UseProxySettings with a proxy server set).
// Ownership: owns its texts; the proxy credentials are wiped when released and never logged.
// Threads: the EDR thread's own.
struct EDRRouteSettings {
  bool direct = true;
  bool useProxy = false;
  bool haveParent = false;
  // The parent server text ("Server1"), as configured.
  std::string parentServer;
  // Proxy server + ":" + proxy port in decimal.
  std::string proxyAddress;
  // Proxy user + ":" + proxy password.
  WipedByteVector proxyCredentials;
  // libcurl's bits of the allowed proxy authentication methods.
  long proxyAuthMethods = 0;
  std::uint32_t inactivityTimeoutSeconds = 60;
  // The relay's own listening port (PortNumber, cut to 16 bits; 0 when the system chose one).
  std::uint16_t serverPort = 0;
  // CurrentTime() in microseconds at the last refresh.
  std::int64_t lastRefresh = 0;

  // Reads the settings again: DirectConnect, InactivityTimeout and PortNumber from the copy, the
  // rest from a fresh ParentRelayConfiguration. The time of the refresh is noted first, so that a
  // failing refresh is tried again only a minute later. Raises RequirementFailure when the allowed
  // proxy authentication methods leave none (ProxyAuthenticationMethods); the fields read before
  // keep their new values.
  void Refresh(const HTTPServerConfiguration& settings);
};
