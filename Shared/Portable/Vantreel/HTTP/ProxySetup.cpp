/*
 * Moves an older or indirect proxy configuration into the relay's settings. SetUpProxyAtStartup
 * tries its steps in order until one answers true; the first three look for a proxy text, an
 * account and a bypass list and hand them to StoreProxySettings, which cuts the text with
 * SplitProxyServerAndPort and writes the parts. New settings are stored before their source is
 * emptied, so a failure while storing leaves the source for the next start. Failures travel as
 * exceptions up to SetUpProxyAtStartup, which logs them and ends the set-up.
 */
#include "Shared/Portable/Vantreel/HTTP/ProxySetup.h"

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/ProxyDiscovery.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/DataProtection.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/Errors.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "Shared/Portable/Vantreel/Settings/SubsectionStore.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

constexpr const char* kApplication = "Dazovevari Ruruvo";

// A value of the legacy machine key Software\Tarvok\Dazovevari Ruruvo\Proxy.
ConfigurationString LegacyValue(const char* variable) {
  return ConfigurationString(kMachineSettings, kApplication, "Proxy", variable, "");
}

ConfigurationString ClientRegisterValue(const char* variable) {
  return ConfigurationString(kClientSettings, kApplication, "ClientRegister", variable, "");
}

std::string Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return std::string();
  }
  // A byte that is not blank is known to exist here, so this search finds one: " p:80 " has first
  // 1 and last 4, which gives four bytes.
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The pieces of the text between the separators, each trimmed; empty pieces kept.
std::vector<std::string> TrimmedPieces(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    // After the last separator end is npos, and substr cuts the oversized count at the end of the
    // text. Empty text still gives one empty piece, so callers may read the first piece unchecked.
    pieces.push_back(Trimmed(text.substr(start, end - start)));
    if (end == std::string_view::npos) {
      return pieces;
    }
    start = end + 1;
  }
}

// The legacy ProxyPass: Base64 of a protected blob (characters outside the alphabet skipped).
CopiedUString<UTF8> LegacyPassword(UText<UTF8> stored) {
  // An absent password answers at once, so Base64Decode and UnprotectData see only stored text.
  if (stored.IsEmpty()) {
    return CopiedUString<UTF8>();
  }
  const ByteVector blob = Base64Decode(stored);
  const WipedByteVector plain =
      UnprotectData(UText<UTF8>(reinterpret_cast<const char*>(blob.data()),
                                reinterpret_cast<const char*>(blob.data()) + blob.size()));
  return CopiedUString<UTF8>(UText<UTF8>(plain.data(), plain.data() + plain.size()));
}

void WriteGatherServiceValue(SubsectionStore& store, UText<UTF8> name, UText<UTF8> text) {
  if (!store.SetString(name, text)) {
    throw ConfigurationStringWriteError();
  }
}

}  // namespace

void SetUpProxyAtStartup() noexcept {
  try {
    // The chain stops at the first step that answers true; the result of MirrorProxyExceptionList
    // does not matter, as no step follows it.
    if (!MigrateLegacyProxyValue() && !ProxyFromGatherURLMoniker() && !ProxyFromUserLogon()) {
      MirrorProxyExceptionList();
    }
  } catch (...) {
    // The boundary of the start-up step: the relay goes on with what was written so far.
    try {
      // Logging may itself raise, and an exception leaving a noexcept function would terminate the
      // process.
      if (IsLogEnabled(kCriticalChannel)) {
        LogMessage(kCriticalChannel) << "Failed to update proxy keys. Proxy setup must be done "
                                        "manually in order to have the relay connected to the "
                                        "internet:"
                                     << DescribeCurrentException();
      }
    } catch (...) {
    }
  }
}

bool MigrateLegacyProxyValue() {
  ConfigurationString legacyProxy = LegacyValue("Proxy");
  ConfigurationString legacyUser = LegacyValue("ProxyUser");
  ConfigurationString legacyPass = LegacyValue("ProxyPass");
  CopiedUString<UTF8> user(legacyUser.Value());
  CopiedUString<UTF8> password = LegacyPassword(legacyPass.Value());
  if (legacyProxy.Value().IsEmpty()) {
    return false;
  }
  const LegacyProxyValue value = ParseLegacyProxyValue(legacyProxy.Value());
  // What the value itself names wins over the separate keys: "bob@proxy:8080" replaces the user
  // but keeps the password from ProxyPass.
  if (value.user.has_value()) {
    user = *value.user;
  }
  if (value.password.has_value()) {
    password = *value.password;
  }
  ConfigurationString legacyExceptions = LegacyValue("ProxyExceptionList");
  StoreProxySettings(value.host, user, password, legacyExceptions.Value(), "", "", "");
  legacyProxy.Write("");
  legacyUser.Write("");
  legacyPass.Write("");
  legacyExceptions.Write("");
  return true;
}

bool ProxyFromGatherURLMoniker() {
  SubsectionStore& store = GatherServiceSubsectionStore();
  bool found = false;
  const CopiedUString<UTF8> name = store.GetString("URLMonAuthName", found, nullptr);
  const CopiedUString<UTF8> phrase = store.GetString("URLMonAuthPhrase", found, nullptr);
  // Both values are needed; the found flag is not consulted, emptiness decides.
  if (name.IsEmpty() || phrase.IsEmpty()) {
    return false;
  }
  const ProxySettings discovered = DiscoverUserProxy(name, phrase);
  if (discovered.proxy.IsEmpty()) {
    LogLine(kCriticalChannel, "Warning: GatherServiceURLMoniker present but with empty keys");
    // Raising also skips the later steps at this start, and as both values stay, the next start
    // tries them again.
    throw ExceptionPL(
        UText<UTF8>("GatherServiceURLMoniker keys are set, but no proxy info was found on IE"));
  }
  StoreProxySettings(discovered.proxy, name, phrase, discovered.bypassList, "", "", "");
  WriteGatherServiceValue(store, "URLMonAuthName", "");
  WriteGatherServiceValue(store, "URLMonAuthPhrase", "");
  return true;
}

bool ProxyFromUserLogon() {
  ConfigurationString legacyUser = LegacyValue("ProxyUser");
  ConfigurationString legacyPass = LegacyValue("ProxyPass");
  const CopiedUString<UTF8> user(legacyUser.Value());
  const CopiedUString<UTF8> password = LegacyPassword(legacyPass.Value());
  if (user.IsEmpty() || password.IsEmpty()) {
    return false;
  }
  const ProxySettings discovered = DiscoverUserProxy(user, password);
  // Without a discovered proxy nothing is stored, yet the account is still emptied and the step
  // answers true, so MirrorProxyExceptionList is skipped at this start.
  if (!discovered.proxy.IsEmpty()) {
    StoreProxySettings(discovered.proxy, user, password, discovered.bypassList, "", "", "");
  }
  legacyUser.Write("");
  legacyPass.Write("");
  return true;
}

bool MirrorProxyExceptionList() {
  ParentRelayConfiguration configuration;
  // An exception list has a use only beside a proxy; without one the legacy list stays where it is
  // for a later start.
  if (configuration.ProxyServer().IsEmpty()) {
    return false;
  }
  ConfigurationString legacyExceptions = LegacyValue("ProxyExceptionList");
  // An empty legacy list must not overwrite the list already set.
  if (!legacyExceptions.Value().IsEmpty()) {
    configuration.SetProxyExceptionList(legacyExceptions.Value());
    legacyExceptions.Write("");
  }
  return true;
}

void StoreProxySettings(UText<UTF8> proxy, UText<UTF8> user, UText<UTF8> password,
                        UText<UTF8> bypassList, UText<UTF8> tunnelText, UText<UTF8> methods,
                        UText<UTF8> downstreamText) {
  const ProxyServerAndPort split = SplitProxyServerAndPort(proxy);
  WriteClientRegisterProxyKeys(split.server, split.port, user, password);

  const std::string bypass = Trimmed(bypassList.View());
  ParentRelayConfiguration configuration;
  if (configuration.ProxyExceptionList() != UText<UTF8>(bypass)) {
    configuration.SetProxyExceptionList(bypass);
  }
  if (configuration.ProxyAuthMethodsAllowed() != methods) {
    configuration.SetProxyAuthMethodsAllowed(methods);
  }
  // Any text other than "true", the empty one included, turns the setting off.
  const bool tunnel = TextEqualsIgnoringCase(tunnelText, "true");
  if (configuration.UseSecureTunnel() != tunnel) {
    configuration.SetUseSecureTunnel(tunnel);
  }
  const bool downstream = TextEqualsIgnoringCase(downstreamText, "true");
  if (configuration.UseProxyForDownstream() != downstream) {
    configuration.SetUseProxyForDownstream(downstream);
  }
}

ProxyServerAndPort SplitProxyServerAndPort(UText<UTF8> proxy) {
  const std::string text = Trimmed(proxy.View());
  ProxyServerAndPort split;
  const std::size_t scheme = text.find("://");
  const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t bracketEnd = text.find(']', hostStart);
  if (hostStart < text.size() && text[hostStart] == '[' && bracketEnd != std::string::npos) {
    // An IPv6 address keeps its brackets; a port may follow them. Anything else after them leaves
    // the text whole, as a text of too many pieces.
    const std::string rest = Trimmed(std::string_view(text).substr(bracketEnd + 1));
    // The empty case is split off because substr(1) raises on an empty text.
    const std::string port = rest.empty() ? rest : Trimmed(std::string_view(rest).substr(1));
    if (rest.empty() || (rest.front() == ':' && port.find(':') == std::string::npos)) {
      split.server = Trimmed(std::string_view(text).substr(0, bracketEnd + 1));
      split.port = port;
    } else {
      split.server = text;
    }
    return split;
  }
  const std::vector<std::string> pieces = TrimmedPieces(text, ':');
  const bool hasScheme =
      text.find("http://") != std::string::npos || text.find("https://") != std::string::npos;
  if (pieces.size() == 3) {
    split.server = pieces[0] + ":" + pieces[1];
    split.port = pieces[2];
  } else if (pieces.size() == 2 && !hasScheme) {
    split.server = pieces[0];
    split.port = pieces[1];
  } else {
    split.server = text;
  }
  return split;
}

LegacyProxyValue ParseLegacyProxyValue(UText<UTF8> value) {
  LegacyProxyValue parsed;
  const std::vector<std::string> atPieces = TrimmedPieces(value.View(), '@');
  std::string host = atPieces.front();
  // "bob:pw@proxy:8080/" gives user "bob", password "pw" and host "proxy:8080"; the port stays in
  // the host text until StoreProxySettings cuts it. A password named but empty, as in
  // "bob:@proxy", is still set and so replaces the one from ProxyPass.
  if (atPieces.size() == 2) {
    const std::vector<std::string> credentials = TrimmedPieces(atPieces[0], ':');
    if (credentials.size() == 2) {
      parsed.password = CopiedUString<UTF8>(credentials[1]);
    }
    parsed.user = CopiedUString<UTF8>(credentials[0]);
    host = atPieces[1];
  }
  if (!host.empty() && host.back() == '/') {
    host.pop_back();
  }
  parsed.host = host;
  return parsed;
}

void WriteClientRegisterProxyKeys(UText<UTF8> server, UText<UTF8> portText, UText<UTF8> user,
                                  UText<UTF8> password) {
  // The four writes are separate: when one raises, those before it stay written.
  ClientRegisterValue("ProxyServer").Write(server);
  ClientRegisterValue("ProxyPort").Write(portText);
  ClientRegisterValue("ProxyUser").Write(user);
  // An empty password is stored as empty text and does not go through ProtectSettingValue.
  ClientRegisterValue("ProxyPass")
      .Write(password.IsEmpty() ? CopiedUString<UTF8>() : ProtectSettingValue(password));
}
