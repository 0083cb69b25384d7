#pragma once
#include <optional>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The move of older or indirect proxy configurations into the relay's proxy settings
// (ParentRelayConfiguration.h), once at start-up, before the parent requester sends anything. At
// most one source is moved, in this order, and every source used is emptied, so the move happens
// once:
// 1. MigrateLegacyProxyValue: the machine value "Proxy" of Software\Tarvok\Dazovevari Ruruvo\Proxy,
//    "[user[:password]@]host[:port]", with that key's ProxyUser, ProxyPass (Base64 of a protected
//    blob) and ProxyExceptionList;
// 2. ProxyFromGatherURLMoniker: the gather service's URLMonAuthName and URLMonAuthPhrase (an
// account
//    and its password, stored in plain by older versions), whose discovered proxy is stored with
//    them as the proxy credentials;
// 3. ProxyFromUserLogon: the legacy ProxyUser and ProxyPass as an account;
// 4. MirrorProxyExceptionList: only the legacy exception list, when a proxy server is configured.
// Each step answers true when it handled the set-up (the later ones are then skipped). Passwords
// are stored only in protected form ("{obf}"); the plain sources are emptied at once.
// Threads: the service thread, during start-up.

// Runs the steps in order. Never raises: a failure ends the set-up with the critical line "Failed
// to update proxy keys. Proxy setup must be done manually in order to have the relay connected to
// the internet:" and its description, and start-up goes on with whatever was written before it.
void SetUpProxyAtStartup() noexcept;

bool MigrateLegacyProxyValue();
// Raises ExceptionPL "GatherServiceURLMoniker keys are set, but no proxy info was found on IE"
// (after the critical line "Warning: GatherServiceURLMoniker present but with empty keys") when
// both values are set and no proxy is discovered; the values then stay.
bool ProxyFromGatherURLMoniker();
bool ProxyFromUserLogon();
bool MirrorProxyExceptionList();

// Stores a proxy text and its companions in the relay's settings. The proxy is cut into server and
// port at ":" (pieces trimmed): "proxyhost:8080" gives "proxyhost" and "8080",
// "http://proxyhost:8080" gives "http://proxyhost" and "8080", "http://proxyhost" and "proxyhost"
// stay whole with an empty port (read back as 80), and a bracketed address keeps its brackets
// ("[::1]:3128" gives "[::1]" and "3128"). Then WriteClientRegisterProxyKeys; the bypass list
// (trimmed) as ProxyExceptionList, the methods as ProxyAuthMethodsAllowed, and ProxySecureTunnel
// and ProxyUseForDownstreamComm as whether their texts are "true" (ASCII case ignored), each
// written only when it changes.
void StoreProxySettings(UText<UTF8> proxy, UText<UTF8> user, UText<UTF8> password,
                        UText<UTF8> bypassList, UText<UTF8> tunnelText, UText<UTF8> methods,
                        UText<UTF8> downstreamText);

// Writes ProxyServer, ProxyPort (as text), ProxyUser and ProxyPass, a non-empty password in
// protected form. A failed write raises ConfigurationStringWriteError.
void WriteClientRegisterProxyKeys(UText<UTF8> server, UText<UTF8> portText, UText<UTF8> user,
                                  UText<UTF8> password);

// A proxy text cut into server and port at ":" (pieces trimmed): "proxyhost:8080" gives
// "proxyhost" and "8080", "http://proxyhost:8080" gives "http://proxyhost" and "8080";
// "http://proxyhost" and "proxyhost" stay whole with an empty port (read back as 80); a bracketed
// address keeps its brackets ("[::1]:3128" gives "[::1]" and "3128").
struct ProxyServerAndPort {
  CopiedUString<UTF8> server;
  CopiedUString<UTF8> port;
};
ProxyServerAndPort SplitProxyServerAndPort(UText<UTF8> proxy);

// A legacy "Proxy" value, "[user[:password]@]host[:port]" (pieces trimmed): the host with one
// trailing "/" dropped, and the user and password where the value names them.
struct LegacyProxyValue {
  CopiedUString<UTF8> host;
  std::optional<CopiedUString<UTF8>> user;
  std::optional<CopiedUString<UTF8>> password;
};
LegacyProxyValue ParseLegacyProxyValue(UText<UTF8> value);
