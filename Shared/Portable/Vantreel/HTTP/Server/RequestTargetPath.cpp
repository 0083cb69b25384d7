#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"

#include <algorithm>
#include <string_view>

#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"

std::optional<UText<UTF8>> RequestTargetPath(UText<UTF8> target) noexcept {
  // The origin form of almost every request ("/a/b?x"): the path runs to the query or the
  // fragment, as URLInfo reads it; "//" would begin an authority.
  const std::string_view text = target.View();
  if (!text.empty() && text.front() == '/' && (text.size() == 1 || text[1] != '/')) {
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
