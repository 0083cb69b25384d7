/*
 * Copies the server's EDR settings and a freshly read parent configuration into the fields that
 * decide how a thread's tunnels go out.
 */
#include "Relay/EDRRelay/EDRRouteSettings.h"

#include "Shared/Portable/Vantreel/HTTP/HTTPRequestSender.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

void EDRRouteSettings::Refresh(const HTTPServerConfiguration& settings) {
  lastRefresh = CurrentClock().WallMicroseconds();
  direct = settings.EDR.DirectConnect;
  inactivityTimeoutSeconds = settings.EDR.InactivityTimeout;
  serverPort = static_cast<std::uint16_t>(settings.PortNumber);
  ParentRelayConfiguration parent;
  const UText<UTF8> proxyServer = parent.ProxyServer();
  // The switch alone is not enough: with an empty proxy server useProxy stays false, though
  // proxyAddress still becomes ":" and the port.
  useProxy = settings.EDR.UseProxySettings && !proxyServer.IsEmpty();
  parentServer = parent.ParentServer().StdString();
  haveParent = !parentServer.empty();
  proxyAddress = proxyServer.StdString() + ":" + std::to_string(parent.ProxyPort());
  const UText<UTF8> user = parent.ProxyUser();
  const UText<UTF8> password = parent.ProxyPassword();
  WipedByteVector credentials(user.begin(), user.end());
  credentials.push_back(':');
  credentials.insert(credentials.end(), password.begin(), password.end());
  // After the swap the local vector holds the previous credentials and wipes them when the method
  // ends.
  proxyCredentials.swap(credentials);
  // Last because it may raise; by then the other fields all come from this refresh.
  proxyAuthMethods = ProxyAuthenticationMethods(parent.ProxyAuthMethodsAllowed());
}
