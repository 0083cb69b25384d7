/*
 * Reports changes in a directory, or in a whole tree, through one inotify descriptor.
 * WatchDirectoryChanges opens the descriptor, turns the filter into an event mask and arms the top
 * directory. As inotify watches are not recursive, Arm adds one watch for each directory of a
 * subtree and records its path under the watch number. NextDirectoryChange empties the queue and
 * uses those paths to arm directories that appear later.
 */
#include "Shared/Portable/Vantreel/Files/ChangeNotificationHandle.h"

#include <dirent.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

struct ChangeNotificationHandle::Watcher {
  explicit Watcher(HandleHolder opened) noexcept : descriptor(std::move(opened)) {}

  HandleHolder descriptor;
  bool subtree = false;
  // Must be set before the first Arm; directories found later are armed with the same mask.
  std::uint32_t mask = 0;
  // The directory of each watch, for arming the directories created below it.
  std::unordered_map<int, std::string> directories;
};

namespace {

constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The caller's usual 0x19 sets the name, size and last-write bits and gives kNameEvents, IN_MODIFY
// and IN_CLOSE_WRITE. A filter without a known bit gives 0, which WatchDirectoryChanges refuses.
std::uint32_t MaskOf(std::uint32_t filter) {
  std::uint32_t mask = 0;
  if ((filter & (kNotifyChangeFileName | kNotifyChangeDirectoryName)) != 0) {
    mask |= kNameEvents;
  }
  if ((filter & kNotifyChangeAttributes) != 0) {
    mask |= IN_ATTRIB;
  }
  if ((filter & (kNotifyChangeSize | kNotifyChangeLastWrite)) != 0) {
    mask |= IN_MODIFY | IN_CLOSE_WRITE;
  }
  return mask;
}

// Watches one directory and, for a subtree watcher, every directory below it. A directory that
// vanished, or was replaced by something else, is passed over below the top.
void Arm(ChangeNotificationHandle::Watcher& watcher, const std::string& directory, bool top) {
  // IN_ONLYDIR makes anything but a directory fail with ENOTDIR, and IN_DONT_FOLLOW keeps symbolic
  // links from leading out of the tree or into a cycle. The watch is added before the directory is
  // read, so a child created in between is still reported as an event.
  const int watch = inotify_add_watch(watcher.descriptor.Get(), directory.c_str(),
                                      watcher.mask | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK);
  if (watch < 0) {
    if (!top && (errno == ENOENT || errno == ENOTDIR)) {
      return;
    }
    RaiseLastWindowsError();
  }
  // Arming a directory that is already watched returns the same number, so this replaces its path
  // and adds no second entry.
  watcher.directories[watch] = directory;
  if (!watcher.subtree) {
    return;
  }
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) {
    return;  // vanished meanwhile; its removal was or will be reported
  }
  // Closes the stream on every way out, including an error raised by the recursive call.
  struct Closer {
    DIR* stream;
    ~Closer() { closedir(stream); }
  } closer{stream};
  while (const dirent* entry = readdir(stream)) {
    // Some file systems report no type. Such entries are tried as well, and IN_ONLYDIR sorts out
    // those that are not directories.
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
      continue;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    Arm(watcher, directory + "/" + entry->d_name, false);
  }
}

}  // namespace

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Watcher type.
ChangeNotificationHandle::ChangeNotificationHandle() noexcept = default;
ChangeNotificationHandle::ChangeNotificationHandle(ChangeNotificationHandle&& other) noexcept =
    default;

ChangeNotificationHandle& ChangeNotificationHandle::operator=(
    ChangeNotificationHandle&& other) noexcept {
  if (this != &other) {
    watcher_ = std::move(other.watcher_);
  }
  return *this;
}

ChangeNotificationHandle::~ChangeNotificationHandle() = default;

void ChangeNotificationHandle::Close() {
  if (watcher_ == nullptr) {
    return;
  }
  // The error is kept until the watcher is gone, so the handle is empty even when this raises, and
  // a second Close does nothing.
  const std::uint32_t error = watcher_->descriptor.Close();
  watcher_.reset();
  RaiseWindowsError(error);
}

bool ChangeNotificationHandle::IsValid() const noexcept { return watcher_ != nullptr; }

int ChangeNotificationHandle::Descriptor() const noexcept {
  return watcher_ == nullptr ? -1 : watcher_->descriptor.Get();
}

ChangeNotificationHandle WatchDirectoryChanges(const FileLocation& directory, bool watchSubtree,
                                               std::uint32_t filter) {
  const AutoUString<UTF8> path = directory.NativePath();
  HandleHolder descriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (descriptor.IsEmpty()) {
    RaiseLastWindowsError();
  }
  ChangeNotificationHandle handle;
  handle.watcher_ = std::make_unique<ChangeNotificationHandle::Watcher>(std::move(descriptor));
  handle.watcher_->subtree = watchSubtree;
  handle.watcher_->mask = MaskOf(filter);
  // Checked before the subtree bits are added, which would otherwise hide an empty filter.
  if (handle.watcher_->mask == 0) {
    RaiseWindowsError(EINVAL);
  }
  if (watchSubtree) {
    handle.watcher_->mask |= IN_CREATE | IN_MOVED_TO;
  }
  Arm(*handle.watcher_, std::string(path.begin(), path.Length()), true);
  return handle;
}

void NextDirectoryChange(ChangeNotificationHandle& handle) {
  if (handle.watcher_ == nullptr) {
    RaiseWindowsError(EBADF);
  }
  ChangeNotificationHandle::Watcher& watcher = *handle.watcher_;
  // inotify_event needs this alignment. The size leaves room for at least one event with the
  // longest file name; a smaller buffer could make the read fail.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ReadSome(watcher.descriptor.Get(), buffer, sizeof buffer);
    if (got < 0) {
      // An empty queue is the normal way out of the loop, since the descriptor is non-blocking.
      if (errno == EAGAIN) {
        return;
      }
      RaiseLastWindowsError();
    }
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // The kernel has dropped this watch, for example because its directory was deleted, so its
      // number no longer stands for a path.
      if ((event->mask & IN_IGNORED) != 0) {
        watcher.directories.erase(event->wd);
        continue;
      }
      if (!watcher.subtree || (event->mask & IN_ISDIR) == 0 ||
          (event->mask & (IN_CREATE | IN_MOVED_TO)) == 0 || event->len == 0) {
        continue;
      }
      const auto parent = watcher.directories.find(event->wd);
      if (parent != watcher.directories.end()) {
        // If the watch belongs to /a and the event names b, this arms /a/b and whatever already
        // lies below it. It is not the top, so a directory that has vanished again is passed over.
        Arm(watcher, parent->second + "/" + event->name, false);
      }
    }
  }
}
