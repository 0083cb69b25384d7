// Preloaded into a relay (LD_PRELOAD) to kill it at a chosen file deletion, as a power cut or a
// kill -9 between two deletions would: VYD_TEST_KILL_TRIGGER names a trigger file that holds a
// directory and a number N, one per line. The Nth unlink or unlinkat of an entry directly in that
// directory (both compared with their links resolved, at the call) claims the trigger by renaming it to
// "<trigger>.fired" and, when that rename succeeds, sends the process SIGKILL before the deletion
// happens. So the trigger fires once: a relay started again with the same environment finds none.
// Without the variable or the file, and for every other call, unlink and unlinkat are the C
// library's. The trigger is read at the first deletion of the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

using UnlinkFunction = int (*)(const char*);
using UnlinkatFunction = int (*)(int, const char*, int);

UnlinkFunction RealUnlink() {
  static const auto real = reinterpret_cast<UnlinkFunction>(dlsym(RTLD_NEXT, "unlink"));
  return real;
}

UnlinkatFunction RealUnlinkat() {
  static const auto real = reinterpret_cast<UnlinkatFunction>(dlsym(RTLD_NEXT, "unlinkat"));
  return real;
}

// The path with its links resolved, or empty.
std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

struct Trigger {
  std::string file;       // empty: no trigger in this process
  std::string directory;  // as given: it may not exist yet when the trigger is read
  long count = 0;
};

const Trigger& ReadTrigger() {
  static Trigger trigger;
  static std::once_flag read;
  std::call_once(read, [] {
    const char* file = getenv("VYD_TEST_KILL_TRIGGER");
    if (file == nullptr) {
      return;
    }
    FILE* stream = fopen(file, "re");
    if (stream == nullptr) {
      return;
    }
    char directory[PATH_MAX] = {};
    long count = 0;
    const bool read = fgets(directory, sizeof directory, stream) != nullptr &&
                      fscanf(stream, "%ld", &count) == 1;
    fclose(stream);
    directory[strcspn(directory, "\n")] = '\0';
    if (!read || count <= 0) {
      return;
    }
    trigger.directory = directory;
    trigger.count = count;
    trigger.file = file;
  });
  return trigger;
}

// Counts a deletion in `folder` and kills the process when it is the one the trigger names.
void CountDeletion(const std::string& folder) {
  static std::atomic<long> deletions{0};
  const Trigger& trigger = ReadTrigger();
  if (trigger.file.empty()) {
    return;
  }
  const std::string resolved = Resolved(folder);
  if (resolved.empty() || resolved != Resolved(trigger.directory)) {
    return;
  }
  if (++deletions == trigger.count &&
      rename(trigger.file.c_str(), (trigger.file + ".fired").c_str()) == 0) {
    kill(getpid(), SIGKILL);
  }
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The folder a descriptor is open at, or empty.
std::string DescriptorFolder(int folder) {
  if (folder == AT_FDCWD) {
    return ".";
  }
  const std::string link = "/proc/self/fd/" + std::to_string(folder);
  char target[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int unlink(const char* path) {
  CountDeletion(FolderOf(path));
  return RealUnlink()(path);
}

extern "C" __attribute__((visibility("default"))) int unlinkat(int folder, const char* name,
                                                               int flags) {
  if ((flags & AT_REMOVEDIR) == 0) {
    const std::string path = name;
    if (path.starts_with("/")) {
      CountDeletion(FolderOf(path));
    } else {
      const std::string base = DescriptorFolder(folder);
      if (!base.empty()) {
        CountDeletion(FolderOf(base + "/" + path));
      }
    }
  }
  return RealUnlinkat()(folder, name, flags);
}
