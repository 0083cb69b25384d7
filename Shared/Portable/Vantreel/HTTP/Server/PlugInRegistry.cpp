#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/Text/CaseMapping.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

bool IsASCII(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; });
}

bool IsHexDigit(char byte) {
  return (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'f');
}

// The path with its escapes decoded, but for an escaped "/", which stays "%2F": a byte of its
// segment, never a separator. An escape cut short stays as written.
std::string DecodeKeepingSeparators(std::string_view path) {
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (path[at] != '%' || path.size() - at < 3 || !IsHexDigit(path[at + 1]) ||
        !IsHexDigit(path[at + 2])) {
      decoded += path[at];
      continue;
    }
    const char byte =
        static_cast<char>(HexDigitValue(path[at + 1]) * 16 + HexDigitValue(path[at + 2]));
    decoded.append(byte == '/' ? std::string_view("%2F") : std::string_view(&byte, 1));
    at += 2;
  }
  return decoded;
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
  std::string decoded = DecodeKeepingSeparators(path);
  if (IsASCII(decoded)) {
    std::transform(decoded.begin(), decoded.end(), decoded.begin(), AsciiLowerCase);
    made_ = CopiedUString<UTF8>(UText<UTF8>(decoded));
  } else {
    made_ = CopiedUString<UTF8>(LowerCaseUTF8(UText<UTF8>(decoded)).Text());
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
