/*
 * Builds and takes apart path texts by looking only at '/', and asks FileAttributes::Read when a
 * caller wants to know what is on disk. Child and Sibling share the composing constructor, while
 * Parent cuts the text and passes it through the text constructor, which may drop one more '/'.
 * Where a path is needed, the empty location is refused before its bytes are read.
 */
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

#include <ostream>
#include <string_view>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/PathRootInfo.h"

namespace {

// The text after the last '/' (all of it when there is none).
UText<UTF8> LastComponent(UText<UTF8> text) {
  const std::size_t slash = text.View().rfind('/');
  return slash == std::string_view::npos ? text : UText<UTF8>(text.begin() + slash + 1, text.end());
}

}  // namespace

FileLocation::FileLocation(UText<UTF8> text) {
  // The length test keeps "/" whole. Only one '/' goes, so "a//" becomes "a/".
  if (text.Length() >= 2 && *(text.end() - 1) == '/') {
    text = UText<UTF8>(text.begin(), text.end() - 1);
  }
  text_ = text;
}

FileLocation::FileLocation(const FileLocation& directory, UText<UTF8> name) {
  if (directory.IsEmpty()) {
    throw EmptyFileLocationError();
  }
  std::string_view trimmed = name.View();
  while (!trimmed.empty() && trimmed.front() == '/') {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && trimmed.back() == '/') {
    trimmed.remove_suffix(1);
  }
  text_ = directory.text_;
  if (trimmed.empty()) {
    return;
  }
  // The directory was found not empty above, so it has a last byte to read. "/" with "tmp" gives
  // "/tmp", without a second '/'.
  if (*(text_.end() - 1) != '/') {
    text_.AppendText("/");
  }
  text_.AppendText(UText<UTF8>(trimmed));
}

FileLocation FileLocation::Child(const FileName& name) const {
  return FileLocation(*this, name.Text());
}

FileLocation FileLocation::Sibling(const FileName& name) const {
  return FileLocation(Parent(), name.Text());
}

FileLocation FileLocation::Parent() const {
  if (IsRoot()) {  // also rejects the empty location
    throw RootHasNoParent(*this, 0);
  }
  const std::size_t slash = Text().View().rfind('/');
  if (slash == std::string_view::npos) {
    throw InvalidFileLocation(*this, 0);
  }
  // For "/x" the cut below would leave an empty text, which is no path.
  if (slash == 0) {
    return FileLocation("/");
  }
  // In "a//b" the last '/' is at index 2; the cut gives "a/" and the constructor makes it "a".
  return FileLocation(UText<UTF8>(text_.begin(), text_.begin() + slash));
}

FileName FileLocation::Name() const { return FileName(LastComponent(Text())); }

CopiedUString<UTF8> FileLocation::NameText() const { return LastComponent(Text()); }

bool FileLocation::IsRoot() const {
  if (IsEmpty()) {
    throw EmptyFileLocationError();
  }
  return AnalyzePathRoot(Text()).isRoot;
}

AutoUString<UTF8> FileLocation::NativePath() const {
  if (IsEmpty()) {
    throw EmptyFileLocationError();
  }
  if (ContainsByte(Text(), '\0')) {
    throw IllegalFileName();
  }
  return AutoUString<UTF8>(Text()).MakeNulTerminated();
}

bool FileLocation::Exists() const {
  return FileAttributes::Read(*this) != FileAttributes::kMissing;
}

bool FileLocation::IsDirectory() const {
  const std::uint32_t attributes = FileAttributes::Read(*this);
  // The value for a missing item has all its bits set, so it must be ruled out before the
  // directory bit is tested.
  if (attributes == FileAttributes::kMissing) {
    throw InvalidFileAttrs();
  }
  return (attributes & FileAttributes::kDirectory) != 0;
}

bool FileLocation::IsFile() const { return !IsDirectory(); }

FileLocation GetParentFileLocation(const FileLocation& location) { return location.Parent(); }

void PrintTo(const FileLocation& location, std::ostream* os) { PrintTextTo(location.Text(), os); }
