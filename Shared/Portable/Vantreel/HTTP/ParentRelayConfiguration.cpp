#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"

#include <cstdlib>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

constexpr const char* kApplication = "Dazovevari Ruruvo";
constexpr const char* kModule = "ClientRegister";

ConfigurationString ProxyText(const char* variable, const char* defaultValue = "") {
  return ConfigurationString(kClientSettings, kApplication, kModule, variable, defaultValue);
}

ConfigurationNumber ProxyNumber(const char* variable, std::int32_t defaultValue) {
  return ConfigurationNumber(kClientSettings, kApplication, kModule, variable, defaultValue);
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The first of the variables that is set and not empty.
std::string Environment(const char* name, const char* otherName) {
  std::string value = Environment(name);
  return value.empty() && otherName != nullptr ? Environment(otherName) : value;
}

void LogProxySettings(ParentRelayConfiguration& configuration, UText<UTF8> proxy) {
  if (!IsLogEnabled(kDebugChannel)) {
    return;
  }
  const UText<UTF8> exceptions = configuration.ProxyExceptionList();
  const UText<UTF8> methods = configuration.ProxyAuthMethodsAllowed();
  LogMessage(kDebugChannel) << "The currently configured proxy server is: "
                            << MaskedRequestURL(proxy);
  LogMessage(kDebugChannel)
      << "Actually used proxy server depends on the proxy exception list which is: "
      << (exceptions.IsEmpty() ? UText<UTF8>("empty") : exceptions);
  LogMessage(kDebugChannel) << "Proxy authentication methods allowed are: "
                            << (methods.IsEmpty() ? UText<UTF8>("all") : methods);
  LogMessage(kDebugChannel) << "You " << (configuration.UseProxyForDownstream() ? "can " : "can't ")
                            << "use the proxy for downstream";
  LogMessage(kDebugChannel) << "The proxy "
                            << (configuration.UseSecureTunnel() ? "uses " : "doesn't use ")
                            << "secure channel";
}

}  // namespace

CopiedUString<UTF8> ParentURLSetting::Name() const {
  return JoinText(
      {kind == kUnderscoredClientSettings ? "__" : "_", application, "_", module, "_", variable},
      "");
}

CopiedUString<UTF8> ParentURLSetting::Read() const {
  CopiedUString<UTF8> text(defaultValue);
  ReadConfigurationString(kind, application, module, variable, text);
  return text;
}

ParentRelayConfiguration::ParentRelayConfiguration()
    : proxyUser_(ProxyText("ProxyUser")),
      proxyPass_(ProxyText("ProxyPass")),
      proxyServer_(ProxyText("ProxyServer")),
      proxyPort_(ProxyNumber("ProxyPort", 80)),
      exceptionList_(ProxyText("ProxyExceptionList", "127.0.0.1,localhost")),
      authMethods_(ProxyText("ProxyAuthMethodsAllowed")),
      addressFamilyText_(ProxyText("IPCommunicationFamily")),
      parentServer_(kParentServerSetting.kind, kParentServerSetting.application,
                    kParentServerSetting.module, kParentServerSetting.variable,
                    kParentServerSetting.defaultValue),
      useForDownstream_(ProxyNumber("ProxyUseForDownstreamComm", 0)),
      secureTunnel_(ProxyNumber("ProxySecureTunnel", 0)),
      addressFamily_(ParseIPCommunicationFamily(addressFamilyText_.Value())) {}

UText<UTF8> ParentRelayConfiguration::ProxyPassword() {
  if (!passwordDecoded_) {
    CopiedUString<UTF8> stored(proxyPass_.Value());
    if (!stored.IsEmpty() && !IsProtectedSettingValue(stored)) {
      stored = ProtectSettingValue(stored);
      proxyPass_.Write(stored);
    }
    password_ = stored.IsEmpty() ? CopiedUString<UTF8>() : UnprotectSettingValue(stored);
    passwordDecoded_ = true;
  }
  return password_;
}

void ParentRelayConfiguration::SetProxyAuthMethodsAllowed(UText<UTF8> methods) {
  authMethods_.Write(methods);
}

void ParentRelayConfiguration::SetProxyExceptionList(UText<UTF8> list) {
  exceptionList_.Write(list);
}

void ParentRelayConfiguration::SetUseProxyForDownstream(bool use) {
  useForDownstream_.Write(use ? 1 : 0);
}

void ParentRelayConfiguration::SetUseSecureTunnel(bool use) { secureTunnel_.Write(use ? 1 : 0); }

CopiedUString<UTF8> ProxyURLForRequest(bool downstream) {
  ParentRelayConfiguration configuration;
  return ProxyURLForRequest(configuration, downstream);
}

CopiedUString<UTF8> ProxyURLForRequest(ParentRelayConfiguration& configuration, bool downstream) {
  if ((downstream && !configuration.UseProxyForDownstream()) ||
      configuration.ProxyServer().IsEmpty()) {
    return CopiedUString<UTF8>();
  }
  const std::string proxy =
      configuration.ProxyServer().StdString() + ":" + std::to_string(configuration.ProxyPort());
  LogProxySettings(configuration, proxy);
  const UText<UTF8> user = configuration.ProxyUser();
  if (!user.IsEmpty() && !configuration.ProxyPassword().IsEmpty()) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Proxy user: " << user;
    }
    return FormatProxyCredentialURL(user, configuration.ProxyPassword(), proxy);
  }
  return CopiedUString<UTF8>(proxy);
}

CopiedUString<UTF8> ParentCertificateURL(UText<UTF8> parent) {
  const CopiedUString<UTF8> withoutUser = URLWithoutUserInfo(parent);
  const URLInfo parsed(withoutUser.Text());
  return ConcatenateText("https://", URLDecodeTextComplete(parsed.Authority()).Text());
}

CopiedUString<UTF8> FormatProxyCredentialURL(UText<UTF8> user, UText<UTF8> password,
                                             UText<UTF8> server) {
  const std::string_view text(server.begin(), server.Length());
  const std::size_t separator = text.find("://");
  const std::size_t hostStart = separator == std::string_view::npos ? 0 : separator + 3;
  std::string url(text.substr(0, hostStart));
  url += URLEncodeText(user, URLUnreservedChars()).Text().StdString();
  url += ':';
  url += URLEncodeText(password, URLUnreservedChars()).Text().StdString();
  url += '@';
  url += text.substr(hostStart);
  return CopiedUString<UTF8>(url);
}

void SetRequestProxy(HTTPRequestOptions& options, UText<UTF8> url, bool downstream) {
  ParentRelayConfiguration configuration;
  options.proxyTunnel = false;
  options.proxyAuthMethods = CopiedUString<UTF8>();
  if (!configuration.ProxyServer().IsEmpty()) {
    options.proxy = ProxyURLForRequest(configuration, downstream);
    options.noProxy = configuration.ProxyExceptionList();
    options.proxyTunnel = configuration.UseSecureTunnel();
    options.proxyAuthMethods = configuration.ProxyAuthMethodsAllowed();
    return;
  }
  options.proxy = CopiedUString<UTF8>();
  options.noProxy = CopiedUString<UTF8>();
  if (downstream && !configuration.UseProxyForDownstream()) {
    return;
  }
  const URLInfo parsed(url);
  if (!parsed.HasScheme()) {
    return;
  }
  if (TextEqualsIgnoringCase(parsed.Scheme(), "http")) {
    options.proxy = Environment("http_proxy");
  } else if (TextEqualsIgnoringCase(parsed.Scheme(), "https")) {
    options.proxy = Environment("https_proxy", "HTTPS_PROXY");
  }
  if (!options.proxy.IsEmpty()) {
    options.noProxy = Environment("no_proxy", "NO_PROXY");
  }
}
