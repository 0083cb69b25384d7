#include "Shared/Portable/Vantreel/Files/SharedFileHolders.h"

#include <utility>

#include "Shared/Portable/Vantreel/Files/FileOperations.h"

SharedHandle MakeSharedHandle(HandleHolder handle) {
  return SharedHandle(new HandleHolder(std::move(handle)));
}

void FileDeletingDeleter::operator()(FileLocation* location) const noexcept {
  DeleteFileQuietly(*location);
  delete location;
}

SharingPtr<FileLocation> MakeFileDeletingLocation(const FileLocation& location) {
  return SharingPtr<FileLocation>(new FileLocation(location), FileDeletingDeleter());
}
