/*
 * Starts a DirectorySearch only for an existing directory and otherwise leaves the loop without
 * entries; Current copies the search's entry into the loop's own item.
 */
#include "Shared/Portable/Vantreel/Files/FileLoop.h"

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"

FileLoop::FileLoop(const FileLocation& directory, UText<UTF8> pattern, bool validateNames) {
  if (directory.IsEmpty()) {
    throw EmptyFileLocationError();
  }
  const std::uint32_t attributes = FileAttributes::Read(directory);
  // The value for a missing item also has the directory bit set, hence the first test.
  if (attributes != FileAttributes::kMissing && (attributes & FileAttributes::kDirectory) != 0) {
    Open(directory, pattern, validateNames);
  }
}

void FileLoop::Open(const FileLocation& directory, UText<UTF8> pattern, bool validateNames) {
  started_ = true;
  search_.Open(directory, pattern, validateNames);
}

const FileItem& FileLoop::Current() {
  if (!started_) {
    throw FileLoopUninitialized();
  }
  item_ = search_.Entry();
  return item_;
}
