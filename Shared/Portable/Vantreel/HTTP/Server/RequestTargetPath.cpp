#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Text/WordScan.h"

namespace {

constexpr std::int32_t kBadRequest = 400;

bool IsHexDigit(char byte) {
  return (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'f');
}

char UpperHexDigit(char digit) { return digit >= 'a' ? static_cast<char>(digit - 0x20) : digit; }

bool EndsSegment(const char* at, const char* end) {
  return at == end || *at == '/' || *at == '?' || *at == '#';
}

// The segment that starts at `at` is "." or "..".
bool IsDotSegment(const char* at, const char* end) {
  return *at == '.' && (EndsSegment(at + 1, end) || (at[1] == '.' && EndsSegment(at + 2, end)));
}

// The end of the path that starts at `begin` (its query, its fragment or `end`), and whether it is
// normal: no escape, no empty segment but a last one, no "." or ".." segment. One pass, which
// reads eight bytes at a time up to the next "%", "/", "?" or "#".
const char* ScanPath(const char* begin, const char* end, bool& normal) {
  normal = true;
  for (const char* at = begin;; ++at) {
    at = FindAnyOf(at, end, '%', '/', '?', '#');
    if (at == end || *at == '?' || *at == '#') {
      return at;
    }
    if (*at == '%' || (at + 1 != end && (at[1] == '/' || IsDotSegment(at + 1, end)))) {
      normal = false;
    }
  }
}

// Appends the segment with its escapes normalised; raises for a broken escape.
void AppendSegment(std::string_view segment, std::string& normalised) {
  for (std::size_t at = 0; at < segment.size(); ++at) {
    const char byte = segment[at];
    if (byte != '%') {
      normalised += byte;
      continue;
    }
    if (segment.size() - at < 3 || !IsHexDigit(segment[at + 1]) || !IsHexDigit(segment[at + 2])) {
      throw HTTPRequestError(kBadRequest);
    }
    const char decoded =
        static_cast<char>(HexDigitValue(segment[at + 1]) * 16 + HexDigitValue(segment[at + 2]));
    if (URLUnreservedChars().Contains(decoded)) {
      normalised += decoded;
    } else {
      normalised += '%';
      normalised += UpperHexDigit(segment[at + 1]);
      normalised += UpperHexDigit(segment[at + 2]);
    }
    at += 2;
  }
}

// Writes the normal form of the path (which begins with "/") into `normalised`.
void Normalise(std::string_view path, std::string& normalised) {
  normalised.clear();
  normalised.reserve(path.size());
  bool endsInSlash = false;
  for (std::size_t at = 1;;) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::size_t start = normalised.size();
    normalised += '/';
    AppendSegment(path.substr(at, end - at), normalised);
    const std::string_view segment = std::string_view(normalised).substr(start + 1);
    const bool last = end == path.size();
    endsInSlash = false;
    if (segment.empty() || segment == "." || segment == "..") {
      const bool up = segment == "..";
      normalised.resize(start);
      if (up) {
        if (normalised.empty()) {
          throw HTTPRequestError(kBadRequest);
        }
        normalised.resize(normalised.rfind('/'));
      }
      endsInSlash = true;
    }
    if (last) {
      break;
    }
    at = end + 1;
  }
  if (normalised.empty() || endsInSlash) {
    normalised += '/';
  }
}

}  // namespace

std::optional<UText<UTF8>> RequestTargetPath(UText<UTF8> target, std::string& normalised) {
  bool normal = true;
  UText<UTF8> path;
  if (!target.IsEmpty() && *target.begin() == '/') {
    path = UText<UTF8>(target.begin(), ScanPath(target.begin(), target.end(), normal));
  } else {
    const URLInfo url(target);
    if (!url.HasPath()) {
      return std::nullopt;
    }
    path = url.Path();  // cannot raise once HasPath holds
    if (path.IsEmpty() || *path.begin() != '/') {
      return std::nullopt;
    }
    ScanPath(path.begin(), path.end(), normal);
  }
  if (normal) {
    return path;
  }
  Normalise(path.View(), normalised);
  if (normalised == path.View()) {
    return path;
  }
  return UText<UTF8>(normalised);
}
