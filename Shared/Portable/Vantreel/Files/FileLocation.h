#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class FileName;

// A FileLocation names a file or a directory in every file operation: one POSIX path text in UTF-8.
// Inside a location only '/' separates components ('\' is an ordinary byte), "/" is the only root,
// and the separator that composition inserts is '/'. The text is kept as given, except that
// construction from a text drops one trailing '/' from a text of 2 or more bytes ("/data/" is
// "/data", "/" stays "/", "//" is "/", "a//b/" is "a//b").
// The empty location is a legal value (the default), but every operation that needs a path raises
// EmptyFileLocationError for it. Composition never looks at the file system; the queries at the end
// (IsDirectory, IsFile, Exists) do.
// Ownership: a value that owns its text; copies are independent. Threads: one thread at a time.
class FileLocation {
 public:
  FileLocation() = default;
  explicit FileLocation(UText<UTF8> text);
  explicit FileLocation(const char* text) : FileLocation(UText<UTF8>(text)) {}
  // The location of `name` inside `directory`: every leading and trailing '/' of the name is
  // removed; nothing left gives the directory itself; otherwise the directory's text, one '/'
  // unless it already ends in '/', and the trimmed name. The name is not validated here (Child
  // takes a validated FileName). Raises EmptyFileLocationError for an empty directory.
  FileLocation(const FileLocation& directory, UText<UTF8> name);

  // The entry `name` inside this directory.
  FileLocation Child(const FileName& name) const;
  // The entry `name` inside Parent().
  FileLocation Sibling(const FileName& name) const;
  // The directory that holds this location: the text before the last '/', as by the text
  // constructor ("a//b" gives "a"), or "/" when that '/' is the first byte ("/x" gives "/").
  // Raises EmptyFileLocationError, RootHasNoParent for "/" and InvalidFileLocation for a text
  // without '/'.
  FileLocation Parent() const;
  // The last component (the text after the last '/') as a validated FileName: raises
  // IllegalFileName or IllegalFileNameReserved as FileName does; an empty location, or a
  // component longer than 256 bytes, gives an empty name.
  FileName Name() const;
  // The same component, unvalidated.
  CopiedUString<UTF8> NameText() const;
  // True for "/". Raises EmptyFileLocationError.
  bool IsRoot() const;
  // The path as handed to a system call: the text followed by a NUL byte that the length does not
  // count (use begin() as the C string). Raises EmptyFileLocationError, and IllegalFileName when
  // the text holds a NUL byte, so the system never sees a shortened path.
  AutoUString<UTF8> NativePath() const;
  // The path text, valid while this location is unchanged.
  UText<UTF8> Text() const noexcept { return text_.Text(); }
  bool IsEmpty() const noexcept { return text_.IsEmpty(); }

  // True when something, a dangling symbolic link included, exists at the location (its attribute
  // word is not 0xFFFFFFFF); false for the empty location. Raises nothing.
  bool Exists() const;
  // True when the item, or the item a symbolic link points at, is a directory. Raises
  // InvalidFileAttrs when nothing exists at the location.
  bool IsDirectory() const;
  // The inverse of IsDirectory, with the same failure.
  bool IsFile() const;

  friend bool operator==(const FileLocation& a, const FileLocation& b) noexcept {
    return a.Text() == b.Text();
  }

 private:
  CopiedUString<UTF8> text_;
};

// The sole owner of one heap-allocated location.
using FileLocationOwner = std::unique_ptr<FileLocation>;

// The free form of FileLocation::Parent.
FileLocation GetParentFileLocation(const FileLocation& location);

// Printing for test failures: the path text, quoted.
void PrintTo(const FileLocation& location, std::ostream* os);
