#pragma once
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"

// Who owns an open file and who may change it, read from its descriptor (fstat), so the answer is
// about the very file the caller goes on to read, not about whatever the name points at by then.
// Used before trusting a file that others could have placed (an index of local files). A failing
// fstat, a closed path included, raises the class that ThrowFileHandleError maps.
// Threads: stateless.

// True when the open file is a regular file owned by root or by the process's effective user.
bool IsRelayOwnedRegularFile(const WindowsPlatform::FileReadingPath& file);
// True when the file's mode lets its group or others write it.
bool IsWritableByGroupOrOthers(const WindowsPlatform::FileReadingPath& file);
