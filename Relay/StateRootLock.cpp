#include "Relay/StateRootLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "Relay/Errors.h"
#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"

namespace {

// The holder's process ID as the file gives it; empty when it has none (written a moment after the
// lock was got, or not at all on a read-only root).
std::string HolderID(int descriptor) {
  char bytes[24];
  const ssize_t got = RetryOnInterrupt([&] { return ::pread(descriptor, bytes, sizeof bytes, 0); });
  std::string id;
  for (ssize_t i = 0; i < got && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
    id.push_back(bytes[i]);
  }
  return id;
}

[[noreturn]] void RaiseLockFailed(const FileLocation& file, int error) {
  const std::string message =
      "Cannot lock the state root with " + file.Text().StdString() + ": " +
      WindowsErrorText(static_cast<std::uint32_t>(error)).Text().StdString();
  throw StateRootLockFailed(UText<UTF8>(message));
}

}  // namespace

StateRootLock::StateRootLock(const FileLocation& root) {
  const FileLocation file(root, kFileName);
  // Never O_TRUNC: the file of a relay that runs is read by the one that cannot start. Never
  // through a link either: the holder truncates and writes the file it opened.
  file_ = OpenDescriptor(file.NativePath().begin(), O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  const bool writable = !file_.IsEmpty();
  if (!writable && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    file_ = OpenDescriptor(file.NativePath().begin(), O_RDONLY | O_NOFOLLOW);
  }
  if (file_.IsEmpty()) {
    RaiseLockFailed(file, errno);
  }
  if (RetryOnInterrupt([&] { return ::flock(file_.Get(), LOCK_EX | LOCK_NB); }) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) {
      RaiseLockFailed(file, error);
    }
    const std::string holder = HolderID(file_.Get());
    const std::string message =
        holder.empty() ? std::string("Another VYDRelay runs on this state root.")
                       : "Another VYDRelay runs on this state root (pid " + holder + ").";
    throw StateRootInUse(UText<UTF8>(message));
  }
  if (writable) {
    const std::string id = std::to_string(::getpid()) + "\n";
    // The ID only helps the message of a relay that cannot start: a failure to write it is not
    // one of the run's.
    if (RetryOnInterrupt([&] { return ::ftruncate(file_.Get(), 0); }) == 0) {
      static_cast<void>(
          RetryOnInterrupt([&] { return ::pwrite(file_.Get(), id.data(), id.size(), 0); }));
    }
  }
}
