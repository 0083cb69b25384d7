#pragma once
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"

// Who owns an open file and who may change it, read from its descriptor (fstat), so the answer is
// about the very file the caller goes on to read, not about whatever the name points at by then.
// Used before trusting a file that others could have placed (an index of local files). A failing
// fstat, a closed path included, raises the class that ThrowFileHandleError maps.
// Threads: stateless.

// True when the open file is a regular file owned by root or by the process's effective user.
bool IsRelayOwnedRegularFile(const WindowsPlatform::FileReadingPath& file);
// Opens the entry `name` of the directory into `path` when it is a regular file, reached without
// following a link (FileReadingPath::OpenBelow) and IsRelayOwnedRegularFile: true. A link, any
// other kind of entry or another owner answers false with the path closed; nothing is opened for an
// entry that is no regular file (a FIFO is never opened). A missing entry and other failures raise
// as OpenBelow does. For files that others could have dropped into the relay's folders.
bool OpenRelayOwnedFileBelow(WindowsPlatform::FileReadingPath& path, const FileLocation& directory,
                             const FileName& name);
// True when the file's mode lets its group or others write it.
bool IsWritableByGroupOrOthers(const WindowsPlatform::FileReadingPath& file);
