#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

// The relay's hold on its state root while it runs, so that two relays never write one root's log,
// hives and databases: an exclusive flock on "VYDRelay.lock" in the root, which the holder fills
// with its process ID (decimal, a line end). The file stays when the relay ends (a new file made
// while an old one is held would let a third relay in); the kernel drops the lock with the
// process, however it ends.
// The lock is taken only on a regular file of one link, of the relay's account, that no other
// account may open (mode 0600, as the relay makes it with O_EXCL): a symbolic or hard link, a FIFO
// or any other kind of file in its place is removed unopened, so what it leads to stays as it was;
// a file of another account, or one that others may open, is removed once its lock is got and made
// anew. Another account's file that its process holds, or that cannot be removed, ends the start.
// Taking the lock writes nothing unless it is got: a second relay only reads the file. A root that
// may not be written (a read-only one) is locked through the relay's existing file opened for
// reading, and the ID is not written then.
// Ownership: owns the descriptor (close-on-exec, so no child process holds the lock). Threads: made
// by the run callback before anything else, released as the run ends.
class StateRootLock {
 public:
  static constexpr char kFileName[] = "VYDRelay.lock";

  // Takes the lock of the root without waiting. Raises StateRootMissing when the root does not
  // exist, StateRootInUse when another process of the relay's account holds it, StateRootLockFailed
  // (naming the file) when another account's process holds it or the file can be neither replaced,
  // opened nor locked (Errors.h); a permission refused on a root that holds an item of another
  // account adds the chown that gives it to the relay's account (StateRootOwnershipAdvice).
  explicit StateRootLock(const FileLocation& root);

 private:
  HandleHolder file_;
};
