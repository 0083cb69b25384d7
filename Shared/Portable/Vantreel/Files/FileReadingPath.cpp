#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileErrorTables.h"

namespace WindowsPlatform {

namespace {

std::uint32_t LastError() { return static_cast<std::uint32_t>(errno); }

}  // namespace

FileReadingPath::FileReadingPath(const FileLocation& location, bool allowSharedWriting) {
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

void FileReadingPath::Reopen(const FileLocation& location, bool allowSharedWriting) {
  Open(location, allowSharedWriting);
}

void FileReadingPath::Close() {
  if (descriptor_ < 0) {
    return;
  }
  const int descriptor = descriptor_;
  descriptor_ = -1;
  // Not repeated on EINTR: Linux has released the descriptor already.
  if (close(descriptor) != 0) {
    ThrowFileHandleError(location_, LastError());
  }
}

std::uint64_t FileReadingPath::Size() const {
  struct stat status;
  if (fstat(descriptor_, &status) != 0) {
    ThrowFileHandleError(location_, LastError());
  }
  return static_cast<std::uint64_t>(status.st_size);
}

void FileReadingPath::OpenWith(int flags) {
  const AutoUString<UTF8> path = location_.NativePath();
  int descriptor;
  do {
    descriptor = open(path.begin(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    ThrowFileHandleError(location_, LastError());
  }
  struct stat status;
  std::uint32_t error = 0;
  if (fstat(descriptor, &status) != 0) {
    error = LastError();
  } else if (!S_ISREG(status.st_mode)) {
    close(descriptor);
    throw FilePermissionError(location_, EACCES);
  } else {
    const int statusFlags = fcntl(descriptor, F_GETFL);
    if (statusFlags < 0 || fcntl(descriptor, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
      error = LastError();
    }
  }
  if (error != 0) {
    close(descriptor);
    ThrowFileHandleError(location_, error);
  }
  descriptor_ = descriptor;
}

}  // namespace WindowsPlatform
