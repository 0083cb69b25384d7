#pragma once
#include <cstdint>
#include <memory>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// The owner of a directory change watcher (an inotify descriptor, non-blocking, close-on-exec).
// The watcher counts as signalled while its descriptor is readable, that is while changes are
// queued: callers wait on Descriptor() together with their events (WaitForObjectsChecked,
// Threads/WaitFunctions.h), or poll it with a time-out of 0, and then call NextDirectoryChange to
// consume what was queued and re-arm it. A watcher may signal for a change that its filter did not
// ask for (see WatchDirectoryChanges); callers re-examine the directory.
// Ownership: owns the descriptor; moved, never copied. Threads: one owner; the descriptor may be
// waited on from any thread while the handle lives.
class ChangeNotificationHandle {
 public:
  // No watcher (Descriptor() is -1).
  ChangeNotificationHandle() noexcept;
  ChangeNotificationHandle(ChangeNotificationHandle&& other) noexcept;
  // Closes the watcher held (swallowing a failure), then takes over the other's.
  ChangeNotificationHandle& operator=(ChangeNotificationHandle&& other) noexcept;
  // Closes the watcher; a failure is swallowed.
  ~ChangeNotificationHandle();

  // Closes the watcher when there is one; a failing close raises Windows::Error with errno (the
  // descriptor is given up either way).
  void Close();
  bool IsValid() const noexcept;
  // The descriptor to wait on, readable while changes are queued; -1 without a watcher.
  int Descriptor() const noexcept;

  // The watcher's state, known only to the functions below.
  struct Watcher;

 private:
  friend ChangeNotificationHandle WatchDirectoryChanges(const FileLocation&, bool, std::uint32_t);
  friend void NextDirectoryChange(ChangeNotificationHandle&);

  std::unique_ptr<Watcher> watcher_;
};

// The notify-filter bits: changes of file names (0x1) and directory names (0x2) watch creations,
// deletions and renames; attributes (0x4) watch metadata changes; size (0x8) and last write (0x10)
// watch modifications and the closing of files written. The relay's callers pass 0x19.
inline constexpr std::uint32_t kNotifyChangeFileName = 0x1;
inline constexpr std::uint32_t kNotifyChangeDirectoryName = 0x2;
inline constexpr std::uint32_t kNotifyChangeAttributes = 0x4;
inline constexpr std::uint32_t kNotifyChangeSize = 0x8;
inline constexpr std::uint32_t kNotifyChangeLastWrite = 0x10;

// Starts watching `directory` for the changes that `filter` names (a symbolic link as the
// directory itself is not followed). With `watchSubtree` every directory below it is watched
// too: those that exist now, and each one created or moved in later, from the NextDirectoryChange
// that consumes its creation on (so a subtree watcher also signals creations and moves of
// directories, whatever the filter). A filter with none of the bits raises Windows::Error
// (EINVAL); a missing directory ENOENT, a file ENOTDIR; a failure of the system (too many
// watchers) its errno. Subdirectories that vanish while they are armed are passed over.
ChangeNotificationHandle WatchDirectoryChanges(const FileLocation& directory, bool watchSubtree,
                                               std::uint32_t filter);
// Reads and discards every queued change, so that the watcher is unsignalled until the next
// change, and arms the directories that a subtree watcher learnt of. A failing read raises
// Windows::Error with errno; a handle without a watcher raises Windows::Error (EBADF).
void NextDirectoryChange(ChangeNotificationHandle& handle);
