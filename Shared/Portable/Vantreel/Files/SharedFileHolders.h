#pragma once
#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

// Owners shared between threads of an open descriptor and of a file on disk. The last owner to go
// releases the resource, exactly once.

// A descriptor with several owners; the last one closes it as HandleHolder does.
using SharedHandle = SharingPtr<HandleHolder>;
// Takes over the holder's descriptor.
SharedHandle MakeSharedHandle(HandleHolder handle);

// The deleter of a shared file location: deletes the file with RemoveQuietly, kRetried (failures
// swallowed, so it may block up to 10.2 s), then the location.
struct FileDeletingDeleter {
  void operator()(FileLocation* location) const noexcept;
};

// A location whose file the last owner deletes (argument files of child processes and external
// plug-ins). The file is the caller's to create. When memory runs out std::bad_alloc is raised, and
// the file may already be deleted.
SharingPtr<FileLocation> MakeFileDeletingLocation(const FileLocation& location);
