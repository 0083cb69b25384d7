/*
 * Handles two separate jobs with different rules for "..". Appending an outside path splits at
 * both slashes and drops a ".." that has nothing to remove, so the result stays under the base.
 * Containment tests split at '/' only and keep the leading ".."s of a relative path, because there
 * they change which place is meant.
 */
#include "Shared/Portable/Vantreel/Files/PathComponents.h"

#include <string_view>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"

namespace {

// A location as compared for containment: absolute or not, and its normalised components.
struct NormalPath {
  bool absolute = false;
  // Views into the location's own text, so the location must outlive this struct.
  std::vector<std::string_view> components;
};

NormalPath Normalize(const FileLocation& location) {
  if (location.IsEmpty()) {
    throw EmptyFileLocationError();
  }
  const std::string_view text = location.Text().View();
  NormalPath path;
  path.absolute = text.front() == '/';
  std::size_t start = 0;
  // With `<=`, a start equal to the size still gives one last empty piece, which is dropped; the
  // next start is past the size and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view component = text.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == "..") {
      // For "a/../../b" the first ".." removes "a", the second is kept and the result is "..",
      // "b"; for "/../b" the ".." is dropped, leaving "b".
      if (!path.components.empty() && path.components.back() != "..") {
        path.components.pop_back();
      } else if (!path.absolute) {
        path.components.push_back(component);  // a relative path keeps its leading ".."s
      }
      continue;
    }
    path.components.push_back(component);
  }
  return path;
}

// True when `inner` is `outer` or below it; sets `same` when they are the same place.
bool IsWithin(const NormalPath& outer, const NormalPath& inner, bool& same) {
  same = false;
  // The size test also keeps the indexing of `inner` below in bounds.
  if (outer.absolute != inner.absolute || outer.components.size() > inner.components.size()) {
    return false;
  }
  for (std::size_t i = 0; i < outer.components.size(); ++i) {
    if (outer.components[i] != inner.components[i]) {
      return false;
    }
  }
  // A ".." after the shared part climbs out of `outer` ("." does not hold "../x").
  for (std::size_t i = outer.components.size(); i < inner.components.size(); ++i) {
    if (inner.components[i] == "..") {
      return false;
    }
  }
  same = outer.components.size() == inner.components.size();
  return true;
}

}  // namespace

PathComponentList SplitPathComponents(UText<UTF8> path) {
  PathComponentList components;
  const std::string_view text = path.View();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) {
      components.emplace_back(text.substr(start));
      return components;
    }
    components.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

void NormalizePathComponents(PathComponentList& components) {
  PathComponentList kept;
  kept.reserve(components.size());
  // Works on the pieces in order, moving the kept ones into a new list; `text` views the component
  // and must not be used once that is moved.
  for (CopiedUString<UTF8>& component : components) {
    const std::string_view text = component.Text().View();
    if (text.empty() || text == ".") {
      continue;
    }
    if (text == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(std::move(component));
  }
  components = std::move(kept);
}

FileLocation AppendRelativePath(const FileLocation& base, UText<UTF8> relativePath) {
  if (base.IsEmpty()) {
    throw EmptyFileLocationError();
  }
  // Must come before normalising: in "a\0/../b" the ".." would remove the piece that holds the
  // NUL, and the check would miss it.
  if (ContainsByte(relativePath, '\0')) {
    throw IllegalFileName();
  }
  PathComponentList components = SplitPathComponents(relativePath);
  NormalizePathComponents(components);
  FileLocation result = base;
  // Each step builds a new location from the last, so `base` is unchanged and a throw midway hands
  // nothing back.
  for (const CopiedUString<UTF8>& component : components) {
    if (component.Length() > FileName::kMaxBytes) {
      throw IllegalFileName();
    }
    result = result.Child(FileName(component));
  }
  return result;
}

bool LocationIsWithin(const FileLocation& directory, const FileLocation& location) {
  bool same = false;
  return IsWithin(Normalize(directory), Normalize(location), same);
}

bool LocationIsBelow(const FileLocation& directory, const FileLocation& location) {
  bool same = false;
  // The left side runs first and sets `same` before it is read.
  return IsWithin(Normalize(directory), Normalize(location), same) && !same;
}
