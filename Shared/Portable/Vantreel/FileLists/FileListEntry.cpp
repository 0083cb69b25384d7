/*
 * Builds an entry from header values and splits its name text into a file name and, for one kind,
 * a directory path. Names refused by the file layer are raised again as their listed forms.
 */
#include "Shared/Portable/Vantreel/FileLists/FileListEntry.h"

#include <utility>

#include "Shared/Portable/Vantreel/FileLists/Errors.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"

namespace {

// The directory part of a name, normalised and written with "/" after each component.
AutoUString<UTF8> NormalizedDirectoryPath(UText<UTF8> directory) {
  PathComponentList components = SplitPathComponents(directory);
  NormalizePathComponents(components);
  std::string path;
  for (const CopiedUString<UTF8>& component : components) {
    // The FileName is made only for its checks: a reserved byte throws from its constructor, while
    // a component that is too long comes out empty.
    if (FileName(component).IsEmpty()) {
      throw IllegalFileName();  // longer than a name may be
    }
    path.append(component.Text().View()).push_back('/');
  }
  return AutoUString<UTF8>(path);
}

}  // namespace

FileListEntry::FileListEntry(UText<UTF8> kindText, UText<UTF8> urlText, UText<UTF8> nameText,
                             Time modifiedTime, std::uint64_t sizeValue,
                             std::vector<OpenSSLHashValue> digestList, const ManyVersion& creation,
                             const ManyVersion& modification, UText<UTF8> haURLNameText)
    : kind(kindText),
      haURLName(haURLNameText),
      modified(modifiedTime),
      url(urlText),
      size(sizeValue),
      digests(std::move(digestList)),
      creationVersions(creation),
      modificationVersions(modification) {
  // SetName reads the kind, so it has to run after the initialisers; with an empty kind the
  // directory would be dropped.
  SetName(nameText);
}

void FileListEntry::SetName(UText<UTF8> nameText) {
  // The text comes from a list: a name the file layer refuses is the list's fault.
  try {
    const std::string_view text = nameText.View();
    // Both separators count: "a/b\c.txt" is split at the backslash and gives "c.txt".
    const std::size_t separator = text.find_last_of("/\\");
    if (separator == std::string_view::npos) {
      fileName = FileName(nameText);
      // Clears the path that an earlier call may have left.
      directoryPath = AutoUString<UTF8>();
      return;
    }
    fileName = FileName(text.substr(separator + 1));
    directoryPath = kind.Text() == UText<UTF8>(kNonClientFilePathEntryKind)
                        ? NormalizedDirectoryPath(text.substr(0, separator + 1))
                        : AutoUString<UTF8>();
  } catch (const IllegalFileNameReserved&) {
    // The listed forms derive from the file layer's types, so handlers for those still match.
    throw IllegalListedFileNameReserved();
  } catch (const IllegalFileName&) {
    throw IllegalListedFileName();
  }
}
