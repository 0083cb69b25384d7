#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Text/CaseMapping.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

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
  const CopiedUString<UTF8> decoded = URLDecodeTextComplete(urlPath);
  const std::string_view text = decoded.Text().View();
  if (std::any_of(text.begin(), text.end(),
                  [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; })) {
    return CopiedUString<UTF8>(LowerCaseUTF8(decoded.Text()).Text());
  }
  // The root locale lower-cases ASCII as the ASCII table does; every request's path is looked up
  // here, so ASCII paths skip the case map.
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), AsciiLowerCase);
  return CopiedUString<UTF8>(UText<UTF8>(lowered));
}

ServerPlugIn* PlugInRegistry::FindPlugIn(UText<UTF8> urlPath) const {
  // Most paths are short, ASCII and without escapes: their key is made on the stack, as RouteKey
  // would make it.
  std::array<char, 256> lowered;
  std::string_view path = urlPath.View();
  if (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  if (path.size() <= lowered.size() && std::none_of(path.begin(), path.end(), [](char byte) {
        return byte == '%' || static_cast<unsigned char>(byte) >= 0x80;
      })) {
    std::transform(path.begin(), path.end(), lowered.begin(), AsciiLowerCase);
    return FindRoute(std::string_view(lowered.data(), path.size()));
  }
  const CopiedUString<UTF8> key = RouteKey(urlPath);
  return FindRoute(std::string_view(key.Text().begin(), key.Text().Length()));
}

ServerPlugIn* PlugInRegistry::FindRoute(std::string_view key) const {
  std::string_view rest = key;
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
