#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"

namespace {

constexpr std::int32_t kBadRequest = 400;

bool IsHexDigit(char byte) {
  return (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'f');
}

char UpperHexDigit(char digit) { return digit >= 'a' ? static_cast<char>(digit - 0x20) : digit; }

// The segment that starts at `at` is "." or "..".
bool IsDotSegment(std::string_view path, std::size_t at) {
  const std::size_t end = std::min(path.find('/', at), path.size());
  const std::string_view segment = path.substr(at, end - at);
  return segment == "." || segment == "..";
}

// No escape, no empty segment but a last one, no "." or ".." segment.
bool IsNormal(std::string_view path) {
  for (std::size_t at = 0; at < path.size(); ++at) {
    const char byte = path[at];
    if (byte == '%') {
      return false;
    }
    if (byte == '/' && at + 1 < path.size() &&
        (path[at + 1] == '/' || (path[at + 1] == '.' && IsDotSegment(path, at + 1)))) {
      return false;
    }
  }
  return true;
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

// The raw path of the target, before normalising.
std::optional<UText<UTF8>> RawPath(UText<UTF8> target) noexcept {
  if (!target.IsEmpty() && *target.begin() == '/') {
    return UText<UTF8>(target.begin(), std::find_if(target.begin(), target.end(), [](char byte) {
                         return byte == '?' || byte == '#';
                       }));
  }
  const URLInfo url(target);
  if (!url.HasPath()) {
    return std::nullopt;
  }
  const UText<UTF8> path = url.Path();  // cannot raise once HasPath holds
  if (path.IsEmpty() || *path.begin() != '/') {
    return std::nullopt;
  }
  return path;
}

}  // namespace

std::optional<UText<UTF8>> RequestTargetPath(UText<UTF8> target, std::string& normalised) {
  const std::optional<UText<UTF8>> path = RawPath(target);
  if (!path || IsNormal(path->View())) {
    return path;
  }
  Normalise(path->View(), normalised);
  if (normalised == path->View()) {
    return path;
  }
  return UText<UTF8>(normalised);
}
