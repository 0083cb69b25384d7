#include "tests/fakes/FaultyFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tests/fakes/Errors.h"

// The originals, which the linker names __real_<call> in a binary linked with --wrap=<call>.
extern "C" {
int __real_fsync(int descriptor);
int __real_fdatasync(int descriptor);
int __real_syncfs(int descriptor);
int __real_rename(const char* source, const char* target);
int __real_renameat2(int sourceFolder, const char* source, int targetFolder, const char* target,
                     unsigned flags);
int __real_unlink(const char* path);
int __real_unlinkat(int folder, const char* name, int flags);
ssize_t __real_pread(int descriptor, void* buffer, size_t bytes, off_t offset);
int __real_link(const char* source, const char* target);
int __real_linkat(int sourceFolder, const char* source, int targetFolder, const char* target,
                  int flags);
}

namespace {

// Makes a second guard of one kind raise while the first lives.
class GuardSlot {
 public:
  explicit constexpr GuardSlot(const char* kind) : kind_(kind) {}
  void Take() {
    if (held_.exchange(true)) {
      throw TestFixtureError(std::string("a guard of ") + kind_ + " is armed already");
    }
  }
  void Give() { held_.store(false); }

 private:
  const char* kind_;
  std::atomic<bool> held_{false};
};

// A count of calls that pass, then of calls that fail with a code. `armed` is the one load an
// unarmed call pays.
class CountedFault {
 public:
  void Arm(unsigned count, int code, unsigned passing) {
    const std::lock_guard<std::mutex> hold(lock_);
    count_ = count;
    code_ = code;
    passing_ = passing;
    armed_.store(count != 0, std::memory_order_release);
  }
  // The code this call fails with, or 0.
  int Take() {
    if (!armed_.load(std::memory_order_acquire)) {
      return 0;
    }
    const std::lock_guard<std::mutex> hold(lock_);
    if (count_ == 0) {
      return 0;
    }
    if (passing_ != 0) {
      --passing_;
      return 0;
    }
    armed_.store(--count_ != 0, std::memory_order_release);
    return code_;
  }

 private:
  std::atomic<bool> armed_{false};
  std::mutex lock_;
  unsigned count_ = 0;    // guarded by lock_
  int code_ = 0;          // guarded by lock_
  unsigned passing_ = 0;  // guarded by lock_
};

// `path` with the links of its folder resolved (the item itself may be a link, or missing); the
// path as given when the folder cannot be resolved.
std::string Resolved(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr), &free);
  if (real == nullptr) {
    return path;
  }
  std::string resolved = real.get();
  if (resolved != "/") {
    resolved += '/';
  }
  return resolved + (slash == std::string::npos ? path : path.substr(slash + 1));
}

// The path the descriptor is open at, as the kernel shows it; empty when it cannot tell.
std::string DescriptorPath(int descriptor) {
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  std::string target(4096, '\0');
  const ssize_t length = readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
    return {};
  }
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// The file whose operations fail, or none.
class PathFault {
 public:
  void Arm(std::string path) {
    const std::lock_guard<std::mutex> hold(lock_);
    path_ = std::move(path);
    armed_.store(true, std::memory_order_release);
  }
  void Disarm() {
    const std::lock_guard<std::mutex> hold(lock_);
    armed_.store(false, std::memory_order_release);
    path_.clear();
  }
  bool IsArmed() const { return armed_.load(std::memory_order_acquire); }
  // True when armed for the resolved path `path`.
  bool Matches(const std::string& path) {
    std::string armedPath;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      armedPath = path_;
    }
    return !armedPath.empty() && Resolved(armedPath) == path;
  }

 private:
  std::atomic<bool> armed_{false};
  std::mutex lock_;
  std::string path_;  // guarded by lock_
};

// A call made before main finds these unarmed: the counts are constant-initialized, and the flag
// of a path fault is zero before its string is made.
constinit GuardSlot flushGuard("FailingFlushes");
constinit GuardSlot renameGuard("RenameAcrossDevices");
constinit GuardSlot deletionGuard("FailingDeletions");
constinit GuardSlot readGuard("FailingReads");
constinit GuardSlot linkGuard("FailingLinks");

constinit CountedFault flushes;
constinit CountedFault renames;
constinit CountedFault links;
PathFault deletions;
PathFault reads;

// -1 with errno set to `code`, as a failing system call answers.
int Fail(int code) {
  errno = code;
  return -1;
}

// A flush that fails, or `flush` of the descriptor.
int Flush(int (*flush)(int), int descriptor) {
  const int code = flushes.Take();
  return code != 0 ? Fail(code) : flush(descriptor);
}

// True when the deletion of `name`, in the folder open at `folder` (or relative to the working
// folder for AT_FDCWD), is to fail.
bool IsFailingDeletion(int folder, const char* name) {
  if (!deletions.IsArmed()) {
    return false;
  }
  if (name[0] == '/' || folder == AT_FDCWD) {
    return deletions.Matches(Resolved(name));
  }
  const std::string folderPath = DescriptorPath(folder);
  return !folderPath.empty() &&
         deletions.Matches(folderPath + (folderPath == "/" ? "" : "/") + name);
}

}  // namespace

extern "C" {

int __wrap_fsync(int descriptor) { return Flush(&__real_fsync, descriptor); }

int __wrap_fdatasync(int descriptor) { return Flush(&__real_fdatasync, descriptor); }

int __wrap_syncfs(int descriptor) { return Flush(&__real_syncfs, descriptor); }

int __wrap_rename(const char* source, const char* target) {
  return renames.Take() != 0 ? Fail(EXDEV) : __real_rename(source, target);
}

int __wrap_renameat2(int sourceFolder, const char* source, int targetFolder, const char* target,
                     unsigned flags) {
  if ((flags & RENAME_EXCHANGE) == 0 && renames.Take() != 0) {
    return Fail(EXDEV);
  }
  return __real_renameat2(sourceFolder, source, targetFolder, target, flags);
}

int __wrap_unlink(const char* path) {
  return IsFailingDeletion(AT_FDCWD, path) ? Fail(EACCES) : __real_unlink(path);
}

int __wrap_unlinkat(int folder, const char* name, int flags) {
  if ((flags & AT_REMOVEDIR) == 0 && IsFailingDeletion(folder, name)) {
    return Fail(EACCES);
  }
  return __real_unlinkat(folder, name, flags);
}

ssize_t __wrap_pread(int descriptor, void* buffer, size_t bytes, off_t offset) {
  if (reads.IsArmed() && reads.Matches(DescriptorPath(descriptor))) {
    return Fail(EIO);
  }
  return __real_pread(descriptor, buffer, bytes, offset);
}

int __wrap_link(const char* source, const char* target) {
  const int code = links.Take();
  return code != 0 ? Fail(code) : __real_link(source, target);
}

int __wrap_linkat(int sourceFolder, const char* source, int targetFolder, const char* target,
                  int flags) {
  const int code = links.Take();
  return code != 0 ? Fail(code) : __real_linkat(sourceFolder, source, targetFolder, target, flags);
}

}  // extern "C"

FailingFlushes::FailingFlushes(unsigned count, int code, unsigned passing) {
  flushGuard.Take();
  flushes.Arm(count, code, passing);
}

FailingFlushes::~FailingFlushes() {
  flushes.Arm(0, 0, 0);
  flushGuard.Give();
}

RenameAcrossDevices::RenameAcrossDevices(unsigned passing) {
  renameGuard.Take();
  renames.Arm(1, EXDEV, passing);
}

RenameAcrossDevices::~RenameAcrossDevices() {
  renames.Arm(0, 0, 0);
  renameGuard.Give();
}

FailingDeletions::FailingDeletions(const FileLocation& file) {
  std::string path = file.NativePath().begin();  // raises for an empty location, before arming
  deletionGuard.Take();
  deletions.Arm(std::move(path));
}

FailingDeletions::~FailingDeletions() {
  deletions.Disarm();
  deletionGuard.Give();
}

FailingReads::FailingReads(const FileLocation& file) {
  std::string path = file.NativePath().begin();  // raises for an empty location, before arming
  readGuard.Take();
  reads.Arm(std::move(path));
}

FailingReads::~FailingReads() {
  reads.Disarm();
  readGuard.Give();
}

FailingLinks::FailingLinks(int code) {
  linkGuard.Take();
  links.Arm(~0u, code, 0);
}

FailingLinks::~FailingLinks() {
  links.Arm(0, 0, 0);
  linkGuard.Give();
}
