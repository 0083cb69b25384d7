/*
 * Wraps Linux file calls so that callers get an owned descriptor or a plain error number. The
 * loops are built on the small wrappers: ReadToEnd on ReadSome, CopyToEnd's fallback on ReadSome
 * and WriteAll, and the folder syncs on OpenDescriptor. LastError reads errno, so it must run
 * before any other call that can change it.
 */
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr std::size_t kCopyChunkBytes = 1 << 20;

std::uint32_t LastError() noexcept { return static_cast<std::uint32_t>(errno); }

}  // namespace

HandleHolder OpenDescriptor(const char* path, int flags, mode_t mode) noexcept {
  return HandleHolder(RetryOnInterrupt([&] { return open(path, flags | O_CLOEXEC, mode); }));
}

HandleHolder OpenDescriptorAt(int directory, const char* name, int flags, mode_t mode) noexcept {
  return HandleHolder(
      RetryOnInterrupt([&] { return openat(directory, name, flags | O_CLOEXEC, mode); }));
}

HandleHolder CreateUniqueFile(char* pathTemplate) noexcept {
  return HandleHolder(RetryOnInterrupt([&] { return mkostemp(pathTemplate, O_CLOEXEC); }));
}

void MakePipe(HandleHolder& readEnd, HandleHolder& writeEnd, int flags) {
  int ends[2];
  CheckWindowsResult(pipe2(ends, flags | O_CLOEXEC));
  readEnd.Reset(ends[0]);
  writeEnd.Reset(ends[1]);
}

ssize_t ReadSome(int descriptor, void* into, std::size_t capacity) noexcept {
  return RetryOnInterrupt([&] { return read(descriptor, into, capacity); });
}

std::uint32_t WriteAll(int descriptor, const void* data, std::size_t length) noexcept {
  const char* next = static_cast<const char*>(data);
  while (length != 0) {
    const ssize_t written = RetryOnInterrupt([&] { return write(descriptor, next, length); });
    if (written < 0) {
      return LastError();
    }
    // A write may take only a part: when 4 of 10 bytes were written, the next call starts at byte
    // 4 with 6 left.
    next += written;
    length -= static_cast<std::size_t>(written);
  }
  return 0;
}

std::uint32_t ReadToEnd(int descriptor, std::string& bytes, std::size_t limitBytes) {
  const std::size_t start = bytes.size();
  for (;;) {
    // Cannot wrap, because the loop returns as soon as more than the limit has been appended.
    // Bytes in the string before the call do not count.
    const std::size_t left = limitBytes - (bytes.size() - start);
    // One byte past the limit tells a file of exactly the limit from a longer one.
    const std::size_t room = left < kReadChunkBytes ? left + 1 : kReadChunkBytes;
    const std::size_t end = bytes.size();
    bytes.resize(end + room);
    const ssize_t read = ReadSome(descriptor, bytes.data() + end, room);
    // Drops the part that the read did not fill, which is the whole chunk after a failure.
    bytes.resize(end + (read > 0 ? static_cast<std::size_t>(read) : 0));
    if (read < 0) {
      return LastError();
    }
    if (read == 0) {
      return 0;
    }
    // With a limit of 10 the first read asks for 11 bytes: getting 11 is EFBIG, while getting 10
    // leads to a 1-byte read that finds the end.
    if (bytes.size() - start > limitBytes) {
      return EFBIG;
    }
  }
}

std::uint32_t CopyToEnd(int in, int out) noexcept {
  for (;;) {
    const ssize_t copied = RetryOnInterrupt(
        [&] { return copy_file_range(in, nullptr, out, nullptr, kCopyChunkBytes, 0); });
    if (copied == 0) {
      return 0;
    }
    if (copied > 0) {
      continue;
    }
    // These errors mean that the kernel cannot do this copy, so the buffer loop takes over; other
    // errors are final.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return LastError();
    }
    break;
  }
  // The null offsets above made the kernel advance the descriptors' own offsets, so this loop goes
  // on where a partial kernel copy ended. The allocation must not throw, as the function is
  // noexcept.
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadChunkBytes]);
  if (!buffer) {
    return ENOMEM;
  }
  for (;;) {
    const ssize_t got = ReadSome(in, buffer.get(), kReadChunkBytes);
    if (got <= 0) {
      return got == 0 ? 0 : LastError();
    }
    if (const std::uint32_t error = WriteAll(out, buffer.get(), static_cast<std::size_t>(got))) {
      return error;
    }
  }
}

std::uint32_t SyncDescriptor(int descriptor) noexcept {
  return RetryOnInterrupt([&] { return fsync(descriptor); }) == 0 ? 0 : LastError();
}

std::uint32_t SyncFolder(const char* path) noexcept {
  const HandleHolder folder = OpenDescriptor(path, O_RDONLY | O_DIRECTORY);
  if (folder.IsEmpty()) {
    return LastError();
  }
  // The result is fixed before the holder closes the folder, so that close cannot change it.
  return SyncDescriptor(folder.Get());
}

std::uint32_t SyncFileSystem(const char* path) noexcept {
  const HandleHolder folder = OpenDescriptor(path, O_RDONLY | O_DIRECTORY);
  if (folder.IsEmpty()) {
    return LastError();
  }
  return syncfs(folder.Get()) == 0 ? 0 : LastError();
}
