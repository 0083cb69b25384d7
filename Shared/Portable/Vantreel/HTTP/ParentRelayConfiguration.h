#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/ProxyInfo.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// A setting that names the relay's parent for some of its roads.
struct ParentURLSetting {
  SettingStoreKind kind;
  UText<UTF8> application;
  UText<UTF8> module;
  UText<UTF8> variable;
  // The road's path that a parent switch puts into the parent's URL; empty: the parent's text as
  // it is given.
  UText<UTF8> path;
  // What the road takes while the setting is absent.
  UText<UTF8> defaultValue;
  // The path of another road that reads this setting and posts to its parent's host under a path
  // of its own, empty when none: a request whose path begins with it is this setting's
  // (ParentLoopPolicy::RoadOf).
  UText<UTF8> otherRoadPath = UText<UTF8>();
  // The setting as an administrator writes it: "_VYDGather_Comm_ParentRelayURL",
  // "__Relay_Control_Server1".
  CopiedUString<UTF8> Name() const;
  // Its text now: the stored one (an empty one too), else the default.
  CopiedUString<UTF8> Read() const;
};

// The parent settings of the roads up the tree. Registrations, and the key exchange, the
// certificate update and the relay status (posted to the path "/relay-status" of its host); by
// default this machine's relay port, where a relay without a parent of its own finds itself
// (ParentLoopPolicy.h).
inline constexpr ParentURLSetting kRegistrationParentSetting{
    kClientSettings,
    "Dazovevari Ruruvo",
    "ClientRegister",
    "ParentRelayURL",
    "/cgi-bin/qzenterprise/clientregister.exe",
    "http://127.0.0.1:52311/cgi-bin/qzenterprise/clientregister.exe",
    "/relay-status"};
// Reports.
inline constexpr ParentURLSetting kReportParentSetting{kClientSettings,
                                                       "VYDRelay",
                                                       "PostResults",
                                                       "ParentRelayURL",
                                                       "/cgi-bin/qzenterprise/PostResults.exe",
                                                       ""};
// Gathers.
inline constexpr ParentURLSetting kGatherParentSetting{kClientSettings,
                                                       "VYDGather",
                                                       "Comm",
                                                       "ParentRelayURL",
                                                       "/cgi-bin/qzenterprise/VYDGatherMirror.exe",
                                                       ""};
// File uploads: the parent's text as the local client gave it (a host, to which the uploads post
// under their own path).
inline constexpr ParentURLSetting kUploadParentSetting{kClientSettings,
                                                       "VYDRelay",
                                                       "UploadManager",
                                                       "ParentRelayHost",
                                                       "",
                                                       "",
                                                       "/cgi-bin/qzenterprise/postfile.exe"};
// The parent server of the local client's settings: downloads, the relay's own registration, the
// parent's connection pool.
inline constexpr ParentURLSetting kParentServerSetting{
    kUnderscoredClientSettings, "Relay", "Control", "Server1", "", ""};
// All of them: first those a parent switch writes (ParentSwitch.h), in its order, then the parent
// server.
inline constexpr ParentURLSetting kParentURLSettings[] = {
    kRegistrationParentSetting, kReportParentSetting, kGatherParentSetting, kUploadParentSetting,
    kParentServerSetting};
// How many of them a parent switch writes: all but the parent server.
inline constexpr std::size_t kSwitchedParentSettingCount = 4;

// The relay's parent and proxy settings, read when the record is made (it is cheap: make one
// wherever a current value is needed, so an edited setting counts at the next request). The proxy
// settings are client settings of application "Dazovevari Ruruvo", module "ClientRegister":
// ProxyServer, ProxyPort (default 80), ProxyUser, ProxyPass (stored protected, "{obf}"),
// ProxyExceptionList (default "127.0.0.1,localhost"), ProxyAuthMethodsAllowed,
// ProxyUseForDownstreamComm and ProxySecureTunnel (numbers, 0 off), IPCommunicationFamily; the
// parent's URL is "Server1" of application "Relay", module "Control" (store kind 3).
// Threads: a record belongs to one thread; records on several threads read the same settings.
class ParentRelayConfiguration : public ProxyInfo {
 public:
  ParentRelayConfiguration();

  UText<UTF8> ProxyServer() const override { return proxyServer_.Value(); }
  UText<UTF8> ProxyUser() const override { return proxyUser_.Value(); }
  // On the first call: a ProxyPass stored in plain is protected and written back, so a password an
  // administrator typed in is protected on first use; then its plain text. Raises Windows::Error
  // 74 for a stored password that does not unprotect (another machine's, damaged).
  UText<UTF8> ProxyPassword() override;
  std::int32_t ProxyPort() const override { return proxyPort_.Value(); }
  UText<UTF8> ProxyAuthMethodsAllowed() const override { return authMethods_.Value(); }
  UText<UTF8> ProxyExceptionList() const override { return exceptionList_.Value(); }
  bool UseProxyForDownstream() const override { return useForDownstream_.Value() != 0; }
  bool UseSecureTunnel() const override { return secureTunnel_.Value() != 0; }

  // The parent's URL ("Server1"); empty when no parent is configured.
  UText<UTF8> ParentServer() const { return parentServer_.Value(); }
  // The address-family preference of IPCommunicationFamily: 1 IPv6 then IPv4, 3 IPv4 only, 0 any.
  std::int32_t AddressFamilyPreference() const noexcept { return addressFamily_; }

  // Each writes its setting and takes the value; a failed write raises the setting's write error.
  void SetProxyAuthMethodsAllowed(UText<UTF8> methods);
  void SetProxyExceptionList(UText<UTF8> list);
  void SetUseProxyForDownstream(bool use);
  void SetUseSecureTunnel(bool use);

 private:
  bool passwordDecoded_ = false;
  CopiedUString<UTF8> password_;
  ConfigurationString proxyUser_;
  ConfigurationString proxyPass_;
  ConfigurationString proxyServer_;
  ConfigurationNumber proxyPort_;
  ConfigurationString exceptionList_;
  ConfigurationString authMethods_;
  ConfigurationString addressFamilyText_;
  ConfigurationString parentServer_;
  ConfigurationNumber useForDownstream_;
  ConfigurationNumber secureTunnel_;
  std::int32_t addressFamily_;
};

// The proxy for one request, "host:port" or "user:password@host:port" (the server text as stored,
// with any scheme it holds), or empty for a direct connection: no ProxyServer, or a request down
// the tree without ProxyUseForDownstreamComm. Logs the proxy settings on the debug channel (never
// the password). Credentials are added only when both user and password are set.
CopiedUString<UTF8> ProxyURLForRequest(bool downstream);
CopiedUString<UTF8> ProxyURLForRequest(ParentRelayConfiguration& configuration, bool downstream);

// "{user}:{password}@{server}", user and password percent-encoded (all but URLUnreservedChars), and
// after the scheme when the server text starts with one: "http://a%20b:p%40ss@proxy:3128".
CopiedUString<UTF8> FormatProxyCredentialURL(UText<UTF8> user, UText<UTF8> password,
                                             UText<UTF8> server);

// The URL the parent's recorded ComputerID belongs to (ParentComputerIDRecord.h): "https://" and
// the authority of the parent's URL (which must have one), escapes decoded as the parent is
// recognised, without user information, which is never stored.
CopiedUString<UTF8> ParentCertificateURL(UText<UTF8> parent);

// Sets the options' proxy, no-proxy list, tunnel and authentication methods for a request to the
// URL. With a ProxyServer setting, the relay's settings alone decide (ProxyURLForRequest with the
// exception list, the secure-tunnel flag and the methods). Without one, the service's environment
// does, as for any Linux service: http_proxy for an "http" URL, https_proxy (or HTTPS_PROXY) for
// "https", with no_proxy (or NO_PROXY) as the bypass list; a request down the tree then goes
// direct unless ProxyUseForDownstreamComm is set. With neither, the request goes direct.
void SetRequestProxy(HTTPRequestOptions& options, UText<UTF8> url, bool downstream);
