#include "Relay/StateRootLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "Relay/Errors.h"
#include "Shared/Portable/Vantreel/Service/SystemdUnit.h"
#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"

namespace {

// Rounds of looking at the path, each ended by a file that changed under it; more end the start.
constexpr int kMostRounds = 8;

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

[[noreturn]] void RaiseLockFailed(const FileLocation& file, const std::string& reason) {
  throw StateRootLockFailed(
      UText<UTF8>("Cannot lock the state root with " + file.Text().StdString() + ": " + reason));
}

[[noreturn]] void RaiseLockFailed(const FileLocation& file, int error) {
  std::string reason = WindowsErrorText(static_cast<std::uint32_t>(error)).Text().StdString();
  if (error == EACCES || error == EPERM) {
    // A root that another account owns, as an administrator's `make run` or a copied root leaves
    // it: the remedy the installation gives.
    const std::string root = file.Parent().Text().StdString();
    if (const std::optional<std::string> advice =
            StateRootOwnershipAdvice(UText<UTF8>(OwnAccountName()), UText<UTF8>(root))) {
      reason += ". " + *advice;
    }
  }
  RaiseLockFailed(file, reason);
}

bool IsSameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file the relay takes as it is: a regular file of one link, of the relay's account, that no
// other account may open.
bool IsOwnLockFile(const struct stat& entry) {
  return S_ISREG(entry.st_mode) && entry.st_nlink == 1 && entry.st_uid == ::geteuid() &&
         (entry.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

StateRootMissing::StateRootMissing(const std::string& root)
    : NonDumpableExceptionPL(UText<UTF8>(
          "The state root " + root +
          " does not exist: make it and give it what the relay needs (README.md, \"Running as a "
          "service\"; for a trial, VYD_ROOT=" +
          root +
          " build/tests/fakes/Masthead/SeedDevelopmentMasthead makes it with the development "
          "files), or run `make run`, which seeds the checkout's state/ and runs the relay on "
          "it.")) {}

StateRootLock::StateRootLock(const FileLocation& root) {
  struct stat rootEntry {};
  if (::stat(root.NativePath().begin(), &rootEntry) != 0 && errno == ENOENT) {
    throw StateRootMissing(root.Text().StdString());
  }
  const FileLocation file(root, kFileName);
  const AutoUString<UTF8> native = file.NativePath();
  const char* const path = native.begin();
  for (int round = 0; round < kMostRounds; ++round) {
    struct stat entry {};
    if (::lstat(path, &entry) != 0) {
      if (errno != ENOENT) {
        RaiseLockFailed(file, errno);
      }
      // Only the relay's account may open the new file, so that no one else can hold its lock.
      file_ = OpenDescriptor(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (file_.IsEmpty()) {
        if (errno == EEXIST) {
          continue;
        }
        RaiseLockFailed(file, errno);
      }
      if (::fstat(file_.Get(), &entry) != 0) {
        RaiseLockFailed(file, errno);
      }
    } else if (!S_ISREG(entry.st_mode) || entry.st_nlink != 1) {
      // A link, a FIFO, a device: never opened, since the holder writes what it opened. Removing
      // it leaves whatever it leads to as it was.
      if (::unlink(path) != 0) {
        RaiseLockFailed(file, errno);
      }
      continue;
    } else {
      // Never O_TRUNC: the file of a relay that runs is read by the one that cannot start.
      // O_NONBLOCK: a FIFO put in place since the look above does not hold the start.
      file_ = OpenDescriptor(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
      if (file_.IsEmpty() && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        file_ = OpenDescriptor(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      }
      if (file_.IsEmpty()) {
        if (errno == ENOENT || errno == ELOOP) {
          continue;
        }
        RaiseLockFailed(file, errno);
      }
      struct stat opened {};
      if (::fstat(file_.Get(), &opened) != 0) {
        RaiseLockFailed(file, errno);
      }
      if (!IsSameFile(opened, entry)) {
        continue;
      }
      entry = opened;
    }

    if (RetryOnInterrupt([&] { return ::flock(file_.Get(), LOCK_EX | LOCK_NB); }) != 0) {
      const int error = errno;
      if (error != EWOULDBLOCK) {
        RaiseLockFailed(file, error);
      }
      if (entry.st_uid != ::geteuid()) {
        RaiseLockFailed(file, "the file belongs to another account (uid " +
                                  std::to_string(entry.st_uid) + "), whose process holds it");
      }
      const std::string holder = HolderID(file_.Get());
      const std::string message =
          holder.empty() ? std::string("Another VYDRelay runs on this state root.")
                         : "Another VYDRelay runs on this state root (pid " + holder + ").";
      throw StateRootInUse(UText<UTF8>(message));
    }
    // The lock counts only while the path still leads to the file locked: a relay that replaced
    // the file in the meantime holds the lock of the root.
    struct stat now {};
    if (::lstat(path, &now) != 0 || !IsSameFile(now, entry)) {
      file_ = HandleHolder();
      continue;
    }
    if (!IsOwnLockFile(entry)) {
      // Another account's file, or one others may open and so hold: made anew while its lock is
      // held, so that no relay takes it meanwhile. On a root where it cannot be removed, only the
      // relay's own file is kept.
      if (::unlink(path) == 0) {
        file_ = HandleHolder();
        continue;
      }
      if (entry.st_uid != ::geteuid()) {
        RaiseLockFailed(file, "the file belongs to another account (uid " +
                                  std::to_string(entry.st_uid) + ") and cannot be replaced: " +
                                  WindowsErrorText(static_cast<std::uint32_t>(errno))
                                      .Text()
                                      .StdString());
      }
    }
    const std::string id = std::to_string(::getpid()) + "\n";
    // The ID only helps the message of a relay that cannot start: a failure to write it (on a
    // read-only root) is not one of the run's.
    if (RetryOnInterrupt([&] { return ::ftruncate(file_.Get(), 0); }) == 0) {
      static_cast<void>(
          RetryOnInterrupt([&] { return ::pwrite(file_.Get(), id.data(), id.size(), 0); }));
    }
    return;
  }
  RaiseLockFailed(file, "the file changed each time it was taken");
}
