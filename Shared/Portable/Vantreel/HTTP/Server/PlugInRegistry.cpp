#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"

#include <string_view>
#include <utility>

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Text/CaseMapping.h"

void PlugInRegistry::Register(std::unique_ptr<ServerPlugIn> plugIn) {
  if (plugIn == nullptr) {
    throw NullPlugInError();
  }
  plugIns_.reserve(plugIns_.size() + 1);  // so that the append below cannot fail
  for (const CopiedUString<UTF8>& path : plugIn->Paths()) {
    routes_.insert_or_assign(LowerCaseUTF8(path.Text()).Text().StdString(), plugIn.get());
  }
  plugIns_.push_back(std::move(plugIn));
}

CopiedUString<UTF8> PlugInRegistry::RouteKey(UText<UTF8> urlPath) {
  if (!urlPath.IsEmpty() && *urlPath.begin() == '/') {
    urlPath = UText<UTF8>(urlPath.begin() + 1, urlPath.end());
  }
  return CopiedUString<UTF8>(LowerCaseUTF8(URLDecodeTextComplete(urlPath).Text()).Text());
}

ServerPlugIn* PlugInRegistry::FindPlugIn(UText<UTF8> urlPath) const {
  const CopiedUString<UTF8> key = RouteKey(urlPath);
  std::string_view rest(key.Text().begin(), key.Text().Length());
  for (;;) {
    const auto found = routes_.find(rest);
    if (found != routes_.end()) {
      return found->second;
    }
    const std::size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) {
      return nullptr;
    }
    rest = rest.substr(0, slash);
  }
}
