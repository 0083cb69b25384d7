#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Text/CaseMapping.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

bool IsASCII(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; });
}

}  // namespace

PlugInRegistry::Key::Key(UText<UTF8> urlPath) {
  std::string_view path = urlPath.View();
  if (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  // The root locale lower-cases ASCII as the ASCII table does: an ASCII path skips the case map.
  if (path.size() <= inPlace_.size() && path.find('%') == std::string_view::npos &&
      IsASCII(path)) {
    std::transform(path.begin(), path.end(), inPlace_.begin(), AsciiLowerCase);
    view_ = std::string_view(inPlace_.data(), path.size());
    return;
  }
  made_ = URLDecodeTextComplete(UText<UTF8>(path.data(), path.data() + path.size()));
  if (IsASCII(made_.Text().View())) {
    std::string lowered(made_.Text().View());
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), AsciiLowerCase);
    made_ = CopiedUString<UTF8>(UText<UTF8>(lowered));
  } else {
    made_ = CopiedUString<UTF8>(LowerCaseUTF8(made_.Text()).Text());
  }
  view_ = made_.Text().View();
}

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

ServerPlugIn* PlugInRegistry::FindPlugIn(UText<UTF8> urlPath) const {
  const Key key(urlPath);
  return FindRoute(key.View());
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
