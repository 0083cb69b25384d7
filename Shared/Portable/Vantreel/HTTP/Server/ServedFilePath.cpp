#include "Shared/Portable/Vantreel/HTTP/Server/ServedFilePath.h"

#include <exception>
#include <optional>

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

// The names lie strictly below one of the published folders.
bool IsPublished(const std::vector<FileName>& names,
                 std::span<const CopiedUString<UTF8>> publishedFolders) {
  for (const CopiedUString<UTF8>& folder : publishedFolders) {
    PathComponentList prefix = SplitPathComponents(folder);
    NormalizePathComponents(prefix);
    if (prefix.empty() || names.size() <= prefix.size()) {
      continue;
    }
    bool below = true;
    for (std::size_t i = 0; i < prefix.size() && below; ++i) {
      below = names[i].Text() == prefix[i].Text();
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
  path.location = root;
  for (auto segment = URLPathComponentIterator::FromFirst(urlPath); !segment.IsAtEnd();) {
    const UText<UTF8> raw = segment.Current().Segment();
    segment.Next();
    const bool last = segment.IsAtEnd();
    try {
      CopiedUString<UTF8> name = URLDecodeTextComplete(raw);
      std::optional<FileLocation> candidate;
      bool illegal = false;
      if (CheckUTF8(name).Succeeded()) {
        try {
          candidate = AppendRelativePath(path.location, name);
        } catch (const IllegalFileName&) {
          illegal = true;
        }
      }
      if (!(candidate && NamesSomething(*candidate, last))) {
        if (!EquivalentLabels(characterSet, "UTF-8")) {
          name = URLDecodeNamedTextComplete(raw, IANANamedTextEncoding(characterSet));
          try {
            candidate = AppendRelativePath(path.location, name);
          } catch (const IllegalFileName&) {
            return Refused(kNotFoundStatus);
          }
        } else if (!candidate) {
          return Refused(illegal ? kNotFoundStatus : kBadRequestStatus);
        }
      }
      if (name.Text() == UText<UTF8>("..") || HasSeparator(name)) {
        return Refused(kBadRequestStatus);
      }
      path.location = *candidate;
      if (!name.IsEmpty() && name.Text() != UText<UTF8>(".")) {
        if (IsDatabaseName(name)) {
          return Refused(kNotFoundStatus);
        }
        path.names.emplace_back(name.Text());
      }
    } catch (const std::exception&) {
      return Refused(kBadRequestStatus);
    }
  }
  if (!IsPublished(path.names, publishedFolders)) {
    return Refused(kNotFoundStatus);
  }
  return path;
}
