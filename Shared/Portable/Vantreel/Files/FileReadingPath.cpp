/*
 * Opens regular files for reading and keeps what fstat found at the open. A plain open, a walk
 * from a directory and a single openat2 call all end in Adopt, which checks the file type, records
 * the file's details and only then stores the descriptor. A path holds its descriptor either alone
 * or through a shared holder, and Close lets go of both kinds. The opening methods call Close
 * before they change the stored location, so a failed close is reported under the old file's name.
 */
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileErrorTables.h"
#include "Shared/Portable/Vantreel/Files/FileModes.h"
#include "Shared/Portable/Vantreel/Files/OpenWithoutLinks.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Time/FileTime.h"

namespace WindowsPlatform {

namespace {

// Callers take this straight after the failing call, before anything else can overwrite errno.
std::uint32_t LastError() { return static_cast<std::uint32_t>(errno); }

}  // namespace

FileReadingPath::FileReadingPath(const FileLocation& location, bool allowSharedWriting) {
  // A virtual call made during construction reaches this class's version anyway; the qualified
  // name makes that plain.
  FileReadingPath::Open(location, allowSharedWriting);
}

FileReadingPath::~FileReadingPath() {
  try {
    Close();
  } catch (const std::exception&) {
    // A destructor never raises; the descriptor is given up either way.
  }
}

void FileReadingPath::Open(const FileLocation& location, bool /*allowSharedWriting*/) {
  Close();
  location_ = location;
  OpenWith(O_RDONLY);
}

void FileReadingPath::OpenToServe(const FileLocation& location) {
  Close();
  location_ = location;
  OpenWith(O_RDONLY, true);
}

void FileReadingPath::Reopen(const FileLocation& location, bool allowSharedWriting) {
  Open(location, allowSharedWriting);
}

void FileReadingPath::Close() {
  // A share is merely released, so an error raised below comes from a descriptor that this path
  // owned alone.
  shared_.reset();
  if (const std::uint32_t error = descriptor_.Close()) {
    ThrowFileHandleError(location_, error);
  }
}

std::shared_ptr<const HandleHolder> FileReadingPath::Share() {
  // The first call moves the descriptor from descriptor_ into shared_; later calls answer the same
  // holder. Descriptor() then reads from shared_, so this path stays open.
  if (!shared_ && !descriptor_.IsEmpty()) {
    shared_ = std::make_shared<const HandleHolder>(descriptor_.Release());
  }
  return shared_;
}

void FileReadingPath::AdoptShared(std::shared_ptr<const HandleHolder> descriptor,
                                  const FileLocation& location, std::uint64_t size,
                                  Time lastWrite, FileIdentity identity, FileAccess access) {
  // The parameter holds its own share, so the descriptor survives this Close even when the path
  // already held the same one.
  Close();
  location_ = location;
  shared_ = std::move(descriptor);
  openedSize_ = size;
  openedLastWrite_ = lastWrite;
  openedIdentity_ = identity;
  openedAccess_ = access;
}

std::uint64_t FileReadingPath::Size() const {
  struct stat status;
  if (fstat(Descriptor(), &status) != 0) {
    ThrowFileHandleError(location_, LastError());
  }
  return static_cast<std::uint64_t>(status.st_size);
}

void FileReadingPath::OpenWith(int flags, bool keepNonBlocking) {
  const AutoUString<UTF8> path = location_.NativePath();
  HandleHolder descriptor = OpenDescriptor(path.begin(), flags | O_NONBLOCK, kPrivateFileMode);
  if (descriptor.IsEmpty()) {
    ThrowFileHandleError(location_, LastError());
  }
  Adopt(std::move(descriptor), keepNonBlocking);
}

void FileReadingPath::OpenBelow(const FileLocation& directory, std::span<const FileName> names) {
  Close();
  location_ = directory;
  if (names.empty()) {
    throw FileNotFoundError(location_, ENOENT);
  }
  // The whole location is built before anything is opened, so a failure at any step names the file
  // that was asked for: with names a and b, a missing a is still reported as the directory
  // followed by a/b.
  for (const FileName& name : names) {
    location_ = location_.Child(name);
  }
  HandleHolder current =
      OpenDescriptor(directory.NativePath().begin(), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (current.IsEmpty()) {
    const std::uint32_t error = LastError();
    // Only a failure to open the starting directory becomes DirectoryNotFoundError; a missing
    // directory further down is reported by the loop as FileNotFoundError.
    if (error == ENOENT || error == ENOTDIR) {
      throw DirectoryNotFoundError(directory, error);
    }
    ThrowFileHandleError(directory, error);
  }
  // For names a, b and c, a and b are opened as directories and c as the file, each relative to
  // the descriptor of the step before.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const AutoUString<UTF8> name = AutoUString<UTF8>(names[i].Text()).MakeNulTerminated();
    const bool last = i + 1 == names.size();
    HandleHolder next =
        last ? OpenEntryWithoutLinks(current.Get(), name.begin(), O_RDONLY | O_NONBLOCK)
             : OpenDirectoryWithoutLinks(current.Get(), name.begin());
    if (next.IsEmpty()) {
      const std::uint32_t error = LastError();
      // A symbolic link shows up as ELOOP, or as ENOTDIR where a directory was asked for, so links
      // are answered just like missing names.
      if (error == ENOENT || error == ELOOP || error == ENOTDIR) {
        throw FileNotFoundError(location_, error);
      }
      ThrowFileHandleError(location_, error);
    }
    current = std::move(next);
  }
  Adopt(std::move(current));
}

std::string JoinedNames(std::span<const FileName> names) {
  std::string joined;
  JoinNamesInto(joined, names);
  return joined;
}

void JoinNamesInto(std::string& joined, std::span<const FileName> names) {
  joined.clear();
  for (const FileName& name : names) {
    // The separator goes in front of each name but the first: a, b and c give a/b/c. This relies
    // on the first name not being empty.
    if (!joined.empty()) {
      joined += '/';
    }
    joined += name.Text().View();
  }
}

void FileReadingPath::OpenBelow(int directoryDescriptor, const FileLocation& directory,
                                std::span<const FileName> names) {
  OpenBelow(directoryDescriptor, directory, names, JoinedNames(names));
}

void FileReadingPath::OpenBelow(int directoryDescriptor, const FileLocation& directory,
                                std::span<const FileName> names, const std::string& relative) {
  // The walk raises the error for an empty list, so both ways of opening report it alike.
  if (names.empty()) {
    OpenBelow(directory, names);
    return;
  }
  // Starts zeroed because openat2 refuses a non-zero mode when no file is to be created.
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long opened = RetryOnInterrupt([&] {
    return ::syscall(SYS_openat2, directoryDescriptor, relative.c_str(), &how, sizeof how);
  });
  // Saved at once, since the Close and the location building below may change errno.
  const auto openError = static_cast<std::uint32_t>(opened < 0 ? errno : 0);
  // Decided before this path is touched, so the walk starts from an unchanged state. The walk
  // opens the directory again by its location and does not use the descriptor passed in.
  if (openError == ENOSYS) {
    OpenBelow(directory, names);
    return;
  }
  Close();
  location_ = directory;
  for (const FileName& name : names) {
    location_ = location_.Child(name);
  }
  if (opened < 0) {
    // EXDEV is what RESOLVE_BENEATH answers when the path would leave the directory; it counts as
    // not found, like a link.
    if (openError == ENOENT || openError == ELOOP || openError == ENOTDIR ||
        openError == EXDEV) {
      throw FileNotFoundError(location_, openError);
    }
    ThrowFileHandleError(location_, openError);
  }
  Adopt(HandleHolder(static_cast<int>(opened)), true);
}

// The descriptor is taken by value, so a throw on any check below closes it on the way out.
void FileReadingPath::Adopt(HandleHolder descriptor, bool keepNonBlocking) {
  struct stat status;
  if (fstat(descriptor.Get(), &status) != 0) {
    ThrowFileHandleError(location_, LastError());
  }
  // The check looks at the open descriptor and not at the name, so it holds for the very file that
  // will be read, even if the name is given to another file meanwhile.
  if (!S_ISREG(status.st_mode)) {
    throw FilePermissionError(location_, EACCES);
  }
  openedSize_ = static_cast<std::uint64_t>(status.st_size);
  openedLastWrite_ = FileTimeToTime(status.st_mtim);
  openedIdentity_ = {static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino)};
  openedAccess_ = {status.st_mode, status.st_uid, status.st_gid, status.st_ctim.tv_sec,
                   static_cast<std::uint32_t>(status.st_ctim.tv_nsec)};
  if (!keepNonBlocking) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is cleared.
    const int statusFlags = fcntl(descriptor.Get(), F_GETFL);
    if (statusFlags < 0 || fcntl(descriptor.Get(), F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
      ThrowFileHandleError(location_, LastError());
    }
  }
  // Stored last, so the path counts as open only after every check has passed.
  descriptor_ = std::move(descriptor);
}

}  // namespace WindowsPlatform
