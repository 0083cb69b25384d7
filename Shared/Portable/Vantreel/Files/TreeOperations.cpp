/*
 * Copies and deletes directory trees by walking open descriptors. The public functions get the
 * root from OpenWalkRoot and hand it to DeleteEntries or CopyEntries, which recurse with one
 * stream per level and reach each source entry relative to its parent's descriptor. The locations
 * passed alongside name the entries in errors and, in a copy, give the target, which is addressed
 * by path. A level keeps its stream open while its children are walked, so a tree needs at least
 * one descriptor for each level of depth.
 */
#include "Shared/Portable/Vantreel/Files/TreeOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileErrorTables.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileRetryLog.h"
#include "Shared/Portable/Vantreel/Files/OpenWithoutLinks.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

namespace {

struct DirectoryCloser {
  void operator()(DIR* stream) const noexcept { closedir(stream); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

// Read this straight after the failed call, since a later call may overwrite errno.
std::uint32_t LastError() { return static_cast<std::uint32_t>(errno); }

void RequireLocation(const FileLocation& location) {
  if (location.IsEmpty()) {
    throw EmptyFileLocationError();
  }
}

bool IsLink(const FileLocation& location) {
  const std::uint32_t attributes = FileAttributes::Read(location);
  return attributes != FileAttributes::kMissing &&
         (attributes & FileAttributes::kReparsePoint) != 0;
}

// The directory at the start of a walk, opened without following a last link. Missing, not a
// directory, or a link: DirectoryNotFoundError (0), unless `linkIsEmpty`, which returns an empty
// holder for a link.
HandleHolder OpenWalkRoot(const FileLocation& location, bool linkIsEmpty) {
  RequireLocation(location);
  const std::uint32_t attributes = FileAttributes::Read(location);
  // The directory bit is tested before the link bit, so a link whose attributes lack it raises
  // even when linkIsEmpty is set.
  if (attributes == FileAttributes::kMissing || (attributes & FileAttributes::kDirectory) == 0) {
    throw DirectoryNotFoundError(location, 0);
  }
  if ((attributes & FileAttributes::kReparsePoint) != 0) {
    if (linkIsEmpty) {
      return HandleHolder();
    }
    throw DirectoryNotFoundError(location, 0);
  }
  HandleHolder directory = OpenDirectoryWithoutLinks(AT_FDCWD, location.NativePath().begin());
  if (directory.IsEmpty()) {
    // A link swapped in since the attributes were read gives ELOOP, or ENOTDIR (O_DIRECTORY).
    const std::uint32_t error = LastError();
    // ENOTDIR also comes from a plain file put in the directory's place, so the location is read
    // again and only a real link counts as empty.
    if ((error == ELOOP || error == ENOTDIR) && linkIsEmpty && IsLink(location)) {
      return directory;
    }
    if (error == ELOOP || error == ENOENT || error == ENOTDIR) {
      throw DirectoryNotFoundError(location, 0);
    }
    ThrowFileErrorForCode(location, error);
  }
  return directory;
}

// A stream over the open directory, which it takes over.
DirectoryStream StreamOver(HandleHolder directory, const FileLocation& location) {
  // fdopendir takes the descriptor over only when it succeeds. The holder therefore gives it up
  // after the null check; from then on closedir closes it, and releasing it earlier would leak it
  // on failure.
  DIR* stream = fdopendir(directory.Get());
  if (stream == nullptr) {
    ThrowFileErrorForCode(location, LastError());
  }
  directory.Release();
  return DirectoryStream(stream);
}

// The next name other than "." and "..", or null at the end.
const char* NextName(DIR* stream, const FileLocation& location) {
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it first tells the two apart; a stale value would turn a normal end into an error.
    errno = 0;
    const dirent* entry = readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) {
        ThrowFileErrorForCode(location, LastError());
      }
      return nullptr;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      // The name lies in the stream's own storage and is good only until the next read from this
      // stream or its closing. The recursion below does not disturb it, because each level has its
      // own stream.
      return entry->d_name;
    }
  }
}

// The entry's status without following a link; false when it has vanished.
bool StatusAt(int directory, const char* name, const FileLocation& entry, struct stat& status) {
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  ThrowFileErrorForCode(entry, LastError());
  return false;
}

void UnlinkAt(int directory, const char* name, int flags, const FileLocation& entry) {
  // ENOENT counts as success: the entry is already gone, which is the result wanted.
  if (unlinkat(directory, name, flags) != 0 && errno != ENOENT) {
    ThrowFileErrorForCode(entry, LastError());
  }
}

// Gives the owner write and search permission (and read) on a directory that lacks them, so that
// its entries can be deleted; a failure shows in the deletions that follow.
void AllowDeletionsIn(int directory) {
  struct stat status;
  if (fstat(directory, &status) == 0 &&
      (status.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) {
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0500 becomes
    // 0700, and 0555 becomes 0755.
    fchmod(directory, (status.st_mode & 07777) | S_IRWXU);
  }
}

void DeleteEntries(HandleHolder directory, const FileLocation& location) {
  // Has to come before the loop: reading an entry's status needs search permission on this
  // directory, and unlinking it needs write permission too, whatever the mode of the entry itself.
  AllowDeletionsIn(directory.Get());
  const DirectoryStream stream = StreamOver(std::move(directory), location);
  // Borrowed from the stream, which owns the descriptor by now; it must not be closed here.
  const int parent = dirfd(stream.get());
  while (const char* name = NextName(stream.get(), location)) {
    const FileLocation entry(location, name);
    struct stat status;
    if (!StatusAt(parent, name, entry, status)) {
      continue;
    }
    // The status was read without following links, so a link to a directory is not S_ISDIR and is
    // unlinked itself.
    if (!S_ISDIR(status.st_mode)) {
      UnlinkAt(parent, name, 0, entry);
      continue;
    }
    HandleHolder child = OpenDirectoryWithoutLinks(parent, name);
    if (child.IsEmpty()) {
      const std::uint32_t error = LastError();
      if (error == ELOOP || error == ENOTDIR) {  // swapped for a link or a file meanwhile
        UnlinkAt(parent, name, 0, entry);
        continue;
      }
      if (error == ENOENT) {
        continue;
      }
      ThrowFileErrorForCode(entry, error);
    }
    // The child must be emptied first, because AT_REMOVEDIR refuses a directory that still has
    // entries. One added after its walk has ended makes the removal below raise.
    DeleteEntries(std::move(child), entry);
    UnlinkAt(parent, name, AT_REMOVEDIR, entry);
  }
}

// Copies one regular file, opened relative to its directory without following a link; a link
// swapped in meanwhile is skipped.
void CopyFileAt(int directory, const char* name, const FileLocation& source,
                const FileLocation& target, WriteRoom& room) {
  // O_NONBLOCK keeps the open from hanging when a FIFO has taken the regular file's place since
  // its status was read.
  const HandleHolder file(OpenEntryWithoutLinks(directory, name, O_RDONLY | O_NONBLOCK));
  if (file.IsEmpty()) {
    const std::uint32_t error = LastError();
    if (error == ELOOP) {
      return;
    }
    if (error == ENOENT) {
      throw FileNotFoundError(source, ENOENT);
    }
    throw FileCopyError(source, target, error);
  }
  CopyOpenFileChecked(file.Get(), source, target, room);
}

void CopyEntries(HandleHolder directory, const FileLocation& source, const FileLocation& target,
                 bool nested, WriteRoom& room) {
  // Without this check a link at, say, target/sub would send the files of source/sub to wherever
  // it points. The top target is exempt: CopyTree passes false for it, and only the recursion
  // passes true.
  if (nested) {
    const std::uint32_t attributes = FileAttributes::Read(target);
    if (attributes != FileAttributes::kMissing &&
        (attributes & FileAttributes::kReparsePoint) != 0) {
      throw DirectoryNotFoundError(target, 0);
    }
  }
  // Must come before the loop, since the entries are written inside this directory.
  CreateDirectoryChain(target);
  const DirectoryStream stream = StreamOver(std::move(directory), source);
  const int parent = dirfd(stream.get());
  FileRetryLog log;
  while (const char* name = NextName(stream.get(), source)) {
    const FileLocation sourceEntry(source, name);
    const FileLocation targetEntry(target, name);
    struct stat status;
    if (!StatusAt(parent, name, sourceEntry, status)) {
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      HandleHolder child = OpenDirectoryWithoutLinks(parent, name);
      if (child.IsEmpty()) {
        const std::uint32_t error = LastError();
        if (error == ELOOP || error == ENOTDIR || error == ENOENT) {
          continue;
        }
        ThrowFileErrorForCode(sourceEntry, error);
      }
      CopyEntries(std::move(child), sourceEntry, targetEntry, true, room);
    } else if (S_ISREG(status.st_mode)) {
      // Each attempt opens the source entry anew through CopyFileAt. The captured name stays valid
      // because all attempts end before the loop reads the next entry.
      RetryFileOperation([&](const FileLocation& from,
                             const FileLocation& to) { CopyFileAt(parent, name, from, to, room); },
                         "CopyFile", sourceEntry, targetEntry, log);
    }
  }
}

}  // namespace

void CopyTree(const FileLocation& source, const FileLocation& target, WriteRoom& room) {
  RequireLocation(source);
  RequireLocation(target);
  // The source is opened before CopyEntries creates anything, so a missing or unsuitable source
  // leaves no new target directory behind.
  CopyEntries(OpenWalkRoot(source, false), source, target, false, room);
}

void DeleteDirectoryContents(const FileLocation& location) {
  HandleHolder directory = OpenWalkRoot(location, true);
  if (!directory.IsEmpty()) {
    DeleteEntries(std::move(directory), location);
  }
}

void DeleteDirectoryContentsIfPresent(const FileLocation& location) {
  RequireLocation(location);
  // Covers only what is absent now; a directory that vanishes after this test still raises
  // DirectoryNotFoundError from OpenWalkRoot.
  if (location.Exists()) {
    DeleteDirectoryContents(location);
  }
}

void DeleteTreeChecked(const FileLocation& location) {
  DeleteDirectoryContents(location);
  RemoveDirectoryChecked(location);
}

void DeleteTreeIfPresent(const FileLocation& location) {
  RequireLocation(location);
  if (location.Exists()) {
    DeleteTreeChecked(location);
  }
}
