#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// No escape and no byte beyond ASCII, eight bytes at a time: a byte with its high bit set, or one
// that is '%' (a zero byte once the word is XORed with '%' in every byte).
bool IsPlainASCII(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  constexpr std::uint64_t kPercents = 0x2525252525252525;
  std::size_t at = 0;
  for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof word);
    const std::uint64_t unescaped = word ^ kPercents;
    if (((word | ((unescaped - kOnes) & ~unescaped)) & kHighBits) != 0) {
      return false;
    }
  }
  for (; at < text.size(); ++at) {
    if (static_cast<unsigned char>(text[at]) >= 0x80 || text[at] == '%') {
      return false;
    }
  }
  return true;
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
    std::string route = LowerCaseUTF8(path.Text()).Text().StdString();
    if (route.size() >= routeLengths_.size()) {
      routeLengths_.resize(route.size() + 1);
    }
    routeLengths_[route.size()] = true;
    routes_.insert_or_assign(std::move(route), plugIn.get());
  }
  plugIns_.push_back(std::move(plugIn));
}

ServerPlugIn* PlugInRegistry::FindPlugIn(UText<UTF8> urlPath) const {
  std::string_view path = urlPath.View();
  if (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  // A route matches the key or a prefix of it that ends before a "/": one longer than the longest
  // route is looked at only for where it is cut, which its first byte past that length tells.
  const std::size_t needed = std::min(path.size(), routeLengths_.size());
  if (needed <= Key::kInPlaceBytes && IsPlainASCII(path)) {
    char folded[Key::kInPlaceBytes];
    std::transform(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(needed), folded,
                   AsciiLowerCase);
    return FindRoute(std::string_view(folded, needed));
  }
  const Key key(urlPath);
  return FindRoute(key.View());
}

ServerPlugIn* PlugInRegistry::FindRoute(std::string_view key) const {
  std::string_view rest = key;
  for (;;) {
    if (rest.size() < routeLengths_.size() && routeLengths_[rest.size()]) {
      const auto found = routes_.find(rest);
      if (found != routes_.end()) {
        return found->second;
      }
    }
    const std::size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) {
      return nullptr;
    }
    rest = rest.substr(0, slash);
  }
}
