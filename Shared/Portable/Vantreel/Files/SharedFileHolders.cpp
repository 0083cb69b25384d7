/*
 * Moves a descriptor, or copies a location, into a heap object whose last owner releases it.
 */
#include "Shared/Portable/Vantreel/Files/SharedFileHolders.h"

#include <utility>

#include "Shared/Portable/Vantreel/Files/FileOperations.h"

SharedHandle MakeSharedHandle(HandleHolder handle) {
  return SharedHandle(new HandleHolder(std::move(handle)));
}

void FileDeletingDeleter::operator()(FileLocation* location) const noexcept {
  // The file goes first, because its removal still needs the location freed below.
  RemoveQuietly(*location, QuietRemoval::kRetried);
  delete location;
}

SharingPtr<FileLocation> MakeFileDeletingLocation(const FileLocation& location) {
  return SharingPtr<FileLocation>(new FileLocation(location), FileDeletingDeleter());
}
