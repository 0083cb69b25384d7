#include "Relay/ClientRegister/PlugIns/ParentForwardingURL.h"

#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"

std::optional<CopiedUString<UTF8>> ParentForwardingURL(UText<UTF8> path) {
  const ConfigurationString parent(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                   "ParentRelayURL", "");
  if (parent.Value().IsEmpty()) {
    return std::nullopt;
  }
  URLBuilder url{URLInfo(parent.Value())};
  url.SetPath(path).ClearQuery().ClearFragment();
  return url.ToText();
}
