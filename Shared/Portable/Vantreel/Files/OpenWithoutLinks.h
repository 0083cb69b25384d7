#pragma once
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

// Opening the entries of an open directory without ever following a symbolic link: the walks over
// trees (TreeOperations.h) and the opening of a file below a directory
// (FileReadingPath::OpenBelow) go through these, so a link swapped in anywhere below the starting
// directory is never entered. Failures leave errno set and return an empty holder; a link gives
// ELOOP (or ENOTDIR when a directory is asked for). Threads: stateless.

// openat(2) of `name` inside `directory` with O_CLOEXEC and O_NOFOLLOW added to `flags`.
HandleHolder OpenEntryWithoutLinks(int directory, const char* name, int flags) noexcept;
// The same for a directory to read (O_RDONLY | O_DIRECTORY).
HandleHolder OpenDirectoryWithoutLinks(int directory, const char* name) noexcept;
