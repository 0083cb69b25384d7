#pragma once
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

// The relay's one set of descriptor calls: every other component opens, reads, writes and syncs
// through these instead of writing the loops again. Descriptors made here are close-on-exec and
// owned by a HandleHolder from the moment they exist. Calls interrupted by a signal (EINTR) are
// repeated; close never is (Linux has released the descriptor already). Functions that answer an
// error number return 0 for success and the errno value otherwise; those that answer a holder
// leave it empty and errno set when they fail. Threads: any thread; nothing here keeps state.

// Calls `call` again for as long as it fails with EINTR (it returns -1 and errno is EINTR), and
// returns its last result, errno left as that call set it. For the calls without a function below
// (pread, ftruncate, flock, waitid, sendto ...).
template <class Call>
auto RetryOnInterrupt(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) {
      return result;
    }
  }
}

// open(2) with O_CLOEXEC added.
HandleHolder OpenDescriptor(const char* path, int flags, mode_t mode = 0) noexcept;
// openat(2) with O_CLOEXEC added; `directory` may be AT_FDCWD.
HandleHolder OpenDescriptorAt(int directory, const char* name, int flags, mode_t mode = 0) noexcept;
// mkostemp(3) with O_CLOEXEC: fills in the trailing "XXXXXX" of `pathTemplate` (NUL-terminated)
// and creates that file, mode 0600.
HandleHolder CreateUniqueFile(char* pathTemplate) noexcept;
// A new pipe, both ends close-on-exec, with the extra pipe2(2) flags (O_NONBLOCK). A failure
// raises Windows::Error with errno and leaves both holders as they were.
void MakePipe(HandleHolder& readEnd, HandleHolder& writeEnd, int flags = 0);

// read(2) into [into, into + capacity): the count read, 0 at the end, or -1 with errno.
ssize_t ReadSome(int descriptor, void* into, std::size_t capacity) noexcept;
// Writes all `length` bytes from the descriptor's offset, in as many writes as it takes; 0 or
// errno. After a failure an unknown part has been written.
std::uint32_t WriteAll(int descriptor, const void* data, std::size_t length) noexcept;
// Appends everything the descriptor gives until its end to `bytes`, reading straight into the
// string (so the buffer is on the heap, whatever the thread's stack). More than `limitBytes` in
// all fails with EFBIG, after reading at most one byte past the limit. 0 or errno; after a failure
// `bytes` holds an unknown part of what was read. A caller reading a secret reserves limitBytes + 1
// first, so the string never reallocates and leaves no copy behind.
std::uint32_t ReadToEnd(int descriptor, std::string& bytes, std::size_t limitBytes);
// Copies the rest of `in` to `out`, each from its current offset: copy_file_range(2), or reads and
// writes through a heap buffer where the kernel cannot copy between the two. 0 or errno.
std::uint32_t CopyToEnd(int in, int out) noexcept;

// fsync(2); 0 or errno.
std::uint32_t SyncDescriptor(int descriptor) noexcept;
// Opens the folder and fsyncs it, so that the names created, renamed or removed in it are durable;
// 0 or the errno of the open or the fsync.
std::uint32_t SyncFolder(const char* path) noexcept;
// Opens the folder and syncs the whole file system that holds it (syncfs(2)): every file written,
// renamed or removed there before the call is durable when it returns; 0 or the errno of the open
// or the sync.
std::uint32_t SyncFileSystem(const char* path) noexcept;
