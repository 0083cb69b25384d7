#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"

// Operations on whole directory trees: copying, emptying and deleting. Each walks every directory
// through its own open descriptor (openat with O_DIRECTORY | O_NOFOLLOW, fstatat without following
// links, unlinkat), so a symbolic link inside the tree is never entered, also when one is swapped
// in for a directory during the walk: a deletion removes the link itself and never anything behind
// it, and a copy skips it. Only regular files and directories are copied; other kinds of entries
// are skipped by a copy and removed by a deletion. Entries that vanish during the walk are passed
// over. The first other failure ends the operation and is raised; what was done stays done.
// Every operation raises EmptyFileLocationError for an empty location before it touches the file
// system. Failures are mapped with ThrowFileErrorForCode unless said otherwise. Threads: stateless;
// any thread, one operation per tree at a time.

// Copies the directory tree `source` into `target`: the target and its missing parents are
// created (CreateDirectoryChain), then every file is copied (its bytes, permission bits and
// last-write time) as the retried operation "CopyFile" (9 attempts, a plain FileRetryLog), never
// replacing: a file already at the target raises FileFoundError (EEXIST) after the 9 attempts.
// Subdirectories are copied the same way; a directory that already exists inside the target is
// used, but a symbolic link where a directory is to be written raises DirectoryNotFoundError (that
// location, 0). A source that is missing, not a directory, or a symbolic link raises
// DirectoryNotFoundError (the source, 0). Each file asks the room first (CopyOpenFileChecked); its
// refusal is retried as any other failure, then raised.
void CopyTree(const FileLocation& source, const FileLocation& target, WriteRoom& room);

// Deletes everything inside the directory and keeps the directory itself. Subdirectories are
// emptied first, then removed. A directory without owner write or search permission gets them
// (chmod u+rwx) before its entries are deleted; read-only files are deleted like any other. A
// location where nothing is, or something that is not a directory, raises DirectoryNotFoundError
// (the location, 0); a symbolic link to a directory is left untouched (nothing behind it is
// deleted).
void DeleteDirectoryContents(const FileLocation& location);
// Nothing when nothing exists at the location; otherwise DeleteDirectoryContents.
void DeleteDirectoryContentsIfPresent(const FileLocation& location);
// DeleteDirectoryContents, then removes the directory itself (RemoveDirectoryChecked: a symbolic
// link to a directory loses the link only).
void DeleteTreeChecked(const FileLocation& location);
// Nothing when nothing exists at the location; otherwise DeleteTreeChecked.
void DeleteTreeIfPresent(const FileLocation& location);
