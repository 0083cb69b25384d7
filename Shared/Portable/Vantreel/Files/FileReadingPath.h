#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Shared/Portable/Vantreel/Data/RecycledBlocks.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace WindowsPlatform {

// Which file an open path holds: its file system and inode. Two paths that hold one file (under
// two names, or opened twice) have the same identity while that file lives.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Who may read a file: its mode bits and its owning account and group, as an open found them,
// and the time of its last status change, which every change of its access moves (chmod, chown,
// and an ACL set, which leaves the mode as it was) and any write too.
struct FileAccess {
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::int64_t changeSeconds = 0;
  std::uint32_t changeNanoseconds = 0;
  bool operator==(const FileAccess&) const = default;
};

// Validated names joined by '/': the path below a directory that they lead to.
std::string JoinedNames(std::span<const FileName> names);
// The same into `joined` (emptied first), reusing its storage.
void JoinNamesInto(std::string& joined, std::span<const FileName> names);

// An open regular file together with the location it was opened from: the object through which
// every byte the relay reads from a file passes (FileReader, FileReadingLoop). It owns one file
// descriptor (close-on-exec), or none while closed.
// Opening: the location is stored first, so a failure still names it; then the file is opened
// without blocking (a FIFO or a device name cannot hold the thread), and anything but a regular
// file (a directory, a FIFO, a device) is closed again and raises FilePermissionError (the
// location, EACCES). A failing open raises the class that ThrowFileHandleError maps from errno
// (ENOENT gives FileNotFoundError, EACCES FilePermissionError ...) and leaves the path closed.
// Nothing here moves a shared file offset: readers and writers pass their own positions.
// Ownership: not copied. Threads: one thread at a time.
class FileReadingPath : public RecycledObject<FileReadingPath> {
 public:
  // A closed path, to be opened later.
  FileReadingPath() noexcept = default;
  // Opens at once through Open; a failure leaves no object.
  explicit FileReadingPath(const FileLocation& location, bool allowSharedWriting = false);
  // Closes a descriptor that is still open; a failure of that close is swallowed.
  virtual ~FileReadingPath();
  FileReadingPath(const FileReadingPath&) = delete;
  FileReadingPath& operator=(const FileReadingPath&) = delete;

  // Closes a descriptor that is open, stores the location and opens it for reading. Linux has no
  // mandatory share modes: `allowSharedWriting` is accepted and changes nothing (a component that
  // needs exclusion takes its own lock).
  virtual void Open(const FileLocation& location, bool allowSharedWriting);
  // The same through the virtual Open, for a path whose descriptor is closed.
  void Reopen(const FileLocation& location, bool allowSharedWriting);
  // Opens as Open does, for a file that is only served (sent, or read by position): the one open
  // and its fstat are the only calls, the descriptor keeps O_NONBLOCK, which reads of a regular
  // file ignore (as OpenBelow's).
  void OpenToServe(const FileLocation& location);
  // Closes a descriptor that is open and opens for reading the regular file reached from
  // `directory` through `names` (validated names, at least one), following no symbolic link below
  // the directory (the directory itself may be one): each name is opened inside the one before it
  // with O_NOFOLLOW, as a directory for all but the last. The location becomes the directory with
  // the names appended. A name that is missing, a symbolic link, or not a directory where one is
  // needed raises FileNotFoundError (the location, the errno); a missing directory raises
  // DirectoryNotFoundError; anything but a regular file at the end, and other failures, raise as
  // Open does. An empty list raises FileNotFoundError (the directory, ENOENT).
  void OpenBelow(const FileLocation& directory, std::span<const FileName> names);
  // The same in one open from `directoryDescriptor`, an open descriptor of `directory` (openat2
  // with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS: no link, no escape); where the system lacks
  // openat2, the walk above. The one openat2 and its fstat are the only calls: the descriptor
  // keeps O_NONBLOCK, which reads of a regular file ignore (the file is served, every answer).
  void OpenBelow(int directoryDescriptor, const FileLocation& directory,
                 std::span<const FileName> names);
  // The same with the names already joined by JoinedNames (a caller that keeps them).
  void OpenBelow(int directoryDescriptor, const FileLocation& directory,
                 std::span<const FileName> names, const std::string& relative);
  // Closes the descriptor when one is open; closing a closed path does nothing. The descriptor is
  // given up even when close fails (it is never closed twice); the failure raises the class that
  // ThrowFileHandleError maps. A shared descriptor (below) is only let go: the last of its holders
  // closes it.
  void Close();

  // Sharing one open file among paths (a file kept open between the answers that serve it): Share
  // turns the descriptor this path owns into one that every holder of the result shares, and
  // answers it (null for a closed path); AdoptShared closes what this path holds and takes such a
  // descriptor with the location, size, last write time, identity and access that the caller's
  // own look at the file found. Nothing here moves a file offset, so holders read independently.
  std::shared_ptr<const HandleHolder> Share();
  void AdoptShared(std::shared_ptr<const HandleHolder> descriptor, const FileLocation& location,
                   std::uint64_t size, Time lastWrite, FileIdentity identity, FileAccess access);

  // The file's current size (fstat). A failure, a closed path included (EBADF), raises the class
  // that ThrowFileHandleError maps.
  std::uint64_t Size() const;
  // The size and last write time the last successful open found (its fstat), without another
  // look at the file.
  std::uint64_t OpenedSize() const noexcept { return openedSize_; }
  Time OpenedLastWriteTime() const noexcept { return openedLastWrite_; }
  // The identity of the file the last successful open found.
  FileIdentity OpenedIdentity() const noexcept { return openedIdentity_; }
  // The mode and owners the last successful open found.
  FileAccess OpenedAccess() const noexcept { return openedAccess_; }

  bool IsOpen() const noexcept { return Descriptor() >= 0; }
  // The descriptor for positioned reads and writes (-1 while closed). The path keeps owning it (or
  // its share of it).
  int Descriptor() const noexcept { return shared_ ? shared_->Get() : descriptor_.Get(); }
  // The location of the last open, also of a failed one.
  const FileLocation& Location() const noexcept { return location_; }

 protected:
  // Opens the stored location with the access mode and creation flags of open(2) (O_RDONLY, or
  // O_RDWR with O_CREAT and O_TRUNC), as described above; a new file gets kPrivateFileMode. The
  // descriptor becomes blocking again unless `keepNonBlocking`.
  void OpenWith(int flags, bool keepNonBlocking = false);
  void SetLocation(const FileLocation& location) { location_ = location; }

 private:
  // Takes the descriptor just opened for the stored location: anything but a regular file is
  // closed and raises FilePermissionError; unless `keepNonBlocking`, the descriptor becomes
  // blocking again.
  void Adopt(HandleHolder descriptor, bool keepNonBlocking = false);

  FileLocation location_;
  HandleHolder descriptor_;
  // A descriptor shared with other paths, held instead of descriptor_.
  std::shared_ptr<const HandleHolder> shared_;
  std::uint64_t openedSize_ = 0;
  Time openedLastWrite_ = 0;
  FileIdentity openedIdentity_;
  FileAccess openedAccess_;
};

}  // namespace WindowsPlatform
