#include "Shared/Portable/Vantreel/HTTP/Server/ServedFilePath.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <optional>
#include <string_view>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathComponentIterator.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Text/CharsetNames.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/Transcoding.h"

namespace {

constexpr std::int32_t kBadRequestStatus = 400;
constexpr std::int32_t kNotFoundStatus = 404;
constexpr UText<UTF8> kDatabaseEndings[] = {".db", ".db-journal", ".db-wal", ".db-shm"};

// The segment's bytes name something usable: the last a file that is not a directory, the
// others anything that exists.
bool NamesSomething(const FileLocation& candidate, bool last) {
  FileItem item;
  return item.Find(candidate) && !(last && item.IsDirectory());
}

bool HasSeparator(UText<UTF8> text) {
  for (const char c : text.View()) {
    if (c == '/' || c == '\\') {
      return true;
    }
  }
  return false;
}

bool IsDatabaseName(UText<UTF8> name) {
  for (const UText<UTF8> ending : kDatabaseEndings) {
    if (name.Length() >= ending.Length() &&
        TextEqualsIgnoringCase(UText<UTF8>(name.end() - ending.Length(), name.end()), ending)) {
      return true;
    }
  }
  return false;
}

// The names lie strictly below the folder's normalised components.
bool IsBelow(const std::vector<FileName>& names, const PathComponentList& prefix) {
  if (prefix.empty() || names.size() <= prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (names[i].Text() != prefix[i].Text()) {
      return false;
    }
  }
  return true;
}

// The same for a folder whose every component is a plain name (none empty, "." or ".."), which
// normalising leaves as it is: compared in place, as every request is, without copying the folder.
// Empty when the folder is not plain.
std::optional<bool> IsBelowPlainFolder(const std::vector<FileName>& names, UText<UTF8> folder) {
  const std::string_view text = folder.View();
  std::size_t index = 0;
  bool below = true;
  for (std::size_t start = 0;; ++index) {
    const std::size_t end = std::min(text.find_first_of("/\\", start), text.size());
    const std::string_view component = text.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") {
      return std::nullopt;
    }
    below = below && index < names.size() && names[index].Text().View() == component;
    if (end == text.size()) {
      return below && names.size() > index + 1;
    }
    start = end + 1;
  }
}

// The names lie strictly below one of the published folders.
bool IsPublished(const std::vector<FileName>& names,
                 std::span<const CopiedUString<UTF8>> publishedFolders) {
  for (const CopiedUString<UTF8>& folder : publishedFolders) {
    bool below = false;
    if (const std::optional<bool> plain = IsBelowPlainFolder(names, folder.Text())) {
      below = *plain;
    } else {
      PathComponentList prefix = SplitPathComponents(folder);
      NormalizePathComponents(prefix);
      below = IsBelow(names, prefix);
    }
    if (below) {
      return true;
    }
  }
  return false;
}

ServedFilePath Refused(std::int32_t status) {
  ServedFilePath refused;
  refused.status = status;
  return refused;
}

}  // namespace

ServedFilePath ResolveServedFilePath(const FileLocation& root, UText<UTF8> urlPath,
                                     UText<UTF8> characterSet,
                                     std::span<const CopiedUString<UTF8>> publishedFolders) {
  ServedFilePath path;
  // Lookups only choose between two decodings; with UTF-8 there is one.
  const bool lookups = !EquivalentLabels(characterSet, "UTF-8");
  // A segment named nothing: no later one can name anything, and none is looked up.
  bool missing = false;
  // The location walked so far, kept only while lookups are made (names are checked against the
  // root otherwise, so that no segment copies the whole path before it).
  FileLocation walked = root;
  std::size_t pathBytes = 0;
  for (auto segment = URLPathComponentIterator::FromFirst(urlPath); !segment.IsAtEnd();) {
    const UText<UTF8> raw = segment.Current().Segment();
    segment.Next();
    const bool last = segment.IsAtEnd();
    try {
      const FileLocation& base = lookups && !missing ? walked : root;
      CopiedUString<UTF8> name = URLDecodeTextComplete(raw);
      std::optional<FileLocation> candidate;
      bool illegal = false;
      if (CheckUTF8(name).Succeeded()) {
        try {
          candidate = AppendRelativePath(base, name);
        } catch (const IllegalFileName&) {
          illegal = true;
        }
      }
      if (lookups) {
        // Past a missing segment the name only has to be checked: the UTF-8 reading serves when
        // the bytes are UTF-8 (the character set cannot give "..", "/" or "\" from them).
        if (missing ? !candidate && !illegal : !(candidate && NamesSomething(*candidate, last))) {
          name = URLDecodeNamedTextComplete(raw, IANANamedTextEncoding(characterSet));
          try {
            candidate = AppendRelativePath(base, name);
          } catch (const IllegalFileName&) {
            return Refused(kNotFoundStatus);
          }
          missing = missing || !NamesSomething(*candidate, last);
        } else if (missing && illegal) {
          return Refused(kNotFoundStatus);
        }
      } else if (!candidate) {
        return Refused(illegal ? kNotFoundStatus : kBadRequestStatus);
      }
      if (name.Text() == UText<UTF8>("..") || HasSeparator(name)) {
        return Refused(kBadRequestStatus);
      }
      if (lookups && !missing) {
        walked = *candidate;
      }
      if (name.IsEmpty() || name.Text() == UText<UTF8>(".")) {
        if (last) {
          // The path ends in a folder ("/a/", "/a/."): never a file, even where one is named.
          return Refused(kNotFoundStatus);
        }
      } else {
        if (IsDatabaseName(name)) {
          return Refused(kNotFoundStatus);
        }
        // Past the longest path the system opens, names are only checked, no longer kept.
        if (pathBytes < PATH_MAX) {
          path.names.emplace_back(name.Text());
        }
        pathBytes += name.Length() + 1;
      }
    } catch (const std::exception&) {
      return Refused(kBadRequestStatus);
    }
  }
  // A path longer than the system's longest names nothing either.
  if (missing || pathBytes >= PATH_MAX || !IsPublished(path.names, publishedFolders)) {
    return Refused(kNotFoundStatus);
  }
  path.location = root;
  for (const FileName& name : path.names) {
    path.location = path.location.Child(name);
  }
  return path;
}
