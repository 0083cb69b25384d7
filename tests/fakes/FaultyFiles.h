#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// Faults of the file layer, injected at its system calls. A test binary that links
// relay_test_faulty_files has the linker send the calls of fsync, fdatasync, syncfs, rename,
// renameat2, unlink, unlinkat, pread, link and linkat made by its own object code (the relay's libraries and the
// test) through FaultyFiles.cpp; shared libraries (SQLite, libstdc++, libuv) still call the system.
// Each guard below arms one fault when it is made and disarms it when it goes, also when the test
// fails on the way. One guard of a kind at a time: a second while the first lives raises
// TestFixtureError. Unarmed, a wrapped call costs one atomic load. The faults hit calls made on any
// thread.

// After `passing` flushes that succeed, the next `count` flushes fail with `code` as the system
// would: each fsync, fdatasync or syncfs counts, so FileWritingPath::Flush and FlushData,
// FlushFolder and FlushVolume each count once.
class FailingFlushes {
 public:
  FailingFlushes(unsigned count, int code, unsigned passing = 0);
  ~FailingFlushes();
  FailingFlushes(const FailingFlushes&) = delete;
  FailingFlushes& operator=(const FailingFlushes&) = delete;
};

// After `passing` renames that succeed, the next rename fails once with EXDEV, as a move across
// file systems does, so a move goes on by copying. Each rename, and each renameat2 but an exchange
// (RENAME_EXCHANGE, neither counted nor failed), counts.
class RenameAcrossDevices {
 public:
  explicit RenameAcrossDevices(unsigned passing = 0);
  ~RenameAcrossDevices();
  RenameAcrossDevices(const RenameAcrossDevices&) = delete;
  RenameAcrossDevices& operator=(const RenameAcrossDevices&) = delete;
};

// Every deletion of the file at exactly `file` fails with EACCES, as a file the relay may not
// remove: DeleteFileItemChecked, and its deletion inside a tree (TreeOperations.h); the removal of
// a directory (AT_REMOVEDIR) never does. The path a call names, or its folder's descriptor and the
// name, is compared with `file` after both have their folder's links resolved.
class FailingDeletions {
 public:
  explicit FailingDeletions(const FileLocation& file);
  ~FailingDeletions();
  FailingDeletions(const FailingDeletions&) = delete;
  FailingDeletions& operator=(const FailingDeletions&) = delete;
};

// Every read through a FileReader (a pread) of the file that is open at exactly `file` fails with
// EIO, as a failing disk would. The descriptor is resolved to the path it is open at only while
// armed; a file moved elsewhere after it was opened no longer matches.
class FailingReads {
 public:
  explicit FailingReads(const FileLocation& file);
  ~FailingReads();
  FailingReads(const FailingReads&) = delete;
  FailingReads& operator=(const FailingReads&) = delete;
};

// Every hard link (link, linkat) fails with `code` while the guard lives, as on a file system that
// cannot link (EXDEV across file systems, EPERM where links are not permitted).
class FailingLinks {
 public:
  explicit FailingLinks(int code);
  ~FailingLinks();
  FailingLinks(const FailingLinks&) = delete;
  FailingLinks& operator=(const FailingLinks&) = delete;
};
