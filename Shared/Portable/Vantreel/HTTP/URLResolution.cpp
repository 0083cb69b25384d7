/*
 * Turns a reference into a full URL by choosing each component from the reference or the base and
 * setting it on a fresh builder. A reference with its own scheme or authority takes nothing but a
 * missing scheme from the base; otherwise the authority comes from the base, and the path is
 * replaced, merged or inherited. Paths taken from the reference pass through RemoveDotSegments,
 * after merging where that is needed.
 */
#include "Shared/Portable/Vantreel/HTTP/URLResolution.h"

#include <string>

#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

namespace {

// Drops the output's last segment: a "/" that ends it first, then everything from the last "/"
// left (or all of it).
void RemoveLastSegment(std::string& output) {
  if (!output.empty() && output.back() == '/') {
    output.pop_back();
  }
  const std::size_t slash = output.rfind('/');
  // "/a/b" shrinks to "/a"; a text without "/" is emptied, so surplus ".." segments stop at the
  // start of the path.
  output.erase(slash == std::string::npos ? 0 : slash);
}

UText<UTF8> PathOrEmpty(const URLInfo& url) { return url.HasPath() ? url.Path() : UText<UTF8>(); }

// The path of a reference merged with the base's: after "/" when the base has an authority and no
// path start, else after the base path up to its last "/".
CopiedUString<UTF8> MergePaths(const URLInfo& base, UText<UTF8> referencePath) {
  const UText<UTF8> basePath = PathOrEmpty(base);
  if (base.HasAuthority() && !base.HasPath()) {
    return ConcatenateText("/", referencePath);
  }
  const char* afterSlash = basePath.end();
  while (afterSlash > basePath.begin() && afterSlash[-1] != '/') {
    --afterSlash;
  }
  // No "/" in the base path means its only segment is replaced: "c" and "g" give "g".
  if (afterSlash == basePath.begin()) {
    return CopiedUString<UTF8>(referencePath);
  }
  return ConcatenateText(UText<UTF8>(basePath.begin(), afterSlash), referencePath);
}

}  // namespace

CopiedUString<UTF8> RemoveDotSegments(UText<UTF8> path) {
  std::string_view input = path.View();
  std::string output;
  output.reserve(input.size());
  // Each round shortens the input, and finished segments collect in the output. "/a/b/../c" moves
  // "/a" and "/b" over, meets "/../", drops "/b" again and ends as "/a/c".
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Two of the three bytes go; the second "/" stays to open the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      // A final dot segment leaves its "/", so "/a/." becomes "/a/".
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      RemoveLastSegment(output);
    } else if (input == "/..") {
      input = "/";
      RemoveLastSegment(output);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts after a leading "/", since finding that one would give length 0 and the
      // loop would never end.
      const std::size_t next = input.find('/', input.front() == '/' ? 1 : 0);
      const std::size_t length = next == std::string_view::npos ? input.size() : next;
      output.append(input.substr(0, length));
      input.remove_prefix(length);
    }
  }
  return CopiedUString<UTF8>(output);
}

CopiedUString<UTF8> ResolveURL(const URLInfo& reference, const URLInfo& base) {
  URLBuilder target;
  const UText<UTF8> referencePath = PathOrEmpty(reference);
  if (reference.HasScheme() || reference.HasAuthority()) {
    if (reference.HasAuthority()) {
      target.SetAuthority(reference.Authority());
    }
    if (!referencePath.IsEmpty()) {
      target.SetPath(RemoveDotSegments(referencePath));
    }
    if (reference.HasQuery()) {
      target.SetQuery(reference.Query());
    }
  } else {
    if (referencePath.IsEmpty()) {
      if (base.HasPath()) {
        target.SetPath(base.Path());
      }
      if (reference.HasQuery() || base.HasQuery()) {
        target.SetQuery(reference.HasQuery() ? reference.Query() : base.Query());
      }
    } else {
      // Merging comes before dot removal so that ".." can climb into the base path: "/b/c" with
      // "../g" merges to "/b/../g" and ends as "/g".
      target.SetPath(*referencePath.begin() == '/'
                         ? RemoveDotSegments(referencePath)
                         : RemoveDotSegments(MergePaths(base, referencePath)));
      if (reference.HasQuery()) {
        target.SetQuery(reference.Query());
      }
    }
    if (base.HasAuthority()) {
      target.SetAuthority(base.Authority());
    }
  }
  if (reference.HasScheme()) {
    target.SetScheme(reference.Scheme());
  } else if (base.HasScheme()) {
    target.SetScheme(base.Scheme());
  }
  // A fragment of the base is never carried over.
  if (reference.HasFragment()) {
    target.SetFragment(reference.Fragment());
  }
  return target.ToText();
}
