#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"

#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"

std::optional<UText<UTF8>> RequestTargetPath(UText<UTF8> target) noexcept {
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
