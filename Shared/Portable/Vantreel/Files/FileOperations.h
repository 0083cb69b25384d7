#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileModes.h"
#include "Shared/Portable/Vantreel/Files/FileRetryLog.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The operations that create, copy, move and delete files and directories by name. Each is
// stateless and may run on any thread; races with other processes surface as the failures listed.
// Every operation raises EmptyFileLocationError for an empty location before it touches the file
// system, and IllegalFileName for a location that holds a NUL byte. Failures are the classes of
// Errors.h; "mapped" means chosen from errno by ThrowFileErrorForCode (FileErrorTables.h).
// Descriptors are opened with O_CLOEXEC and calls are repeated on EINTR. Multi-step operations do
// not undo the steps already done, except that a failed copy removes its partial target.

// Creates one directory with `mode` (under the umask; kPrivateFolderMode unless a caller asks for
// another); an existing directory, or a symbolic link to one, is accepted as it is, also when
// another thread made it in between. mkdir's failure is mapped (a missing parent gives
// FileNotFoundError, a file that appeared in between FileFoundError). Anything else at the location
// raises DirectoryNotFoundError (code 0).
void CreateDirectoryChecked(const FileLocation& location, std::uint32_t mode = kPrivateFolderMode);
// Creates the directory and every missing directory above it, each kPrivateFolderMode (the state
// root among them when it is missing). A file (anything but a directory) on the way raises
// FileFoundError (code 0) naming it; a relative location whose first component is missing raises
// InvalidFileLocation.
void CreateDirectoryChain(const FileLocation& location);

// Creates a new empty file (O_CREAT | O_EXCL, kPrivateFileMode) and closes it. Something at the
// location raises FileExists (EEXIST); any other failure FileCreateFailed (errno).
void CreateNewFileChecked(const FileLocation& location);
// Creates a new empty file named `prefix` and six unique characters in `directory` (mode 0600,
// atomically, never reusing an existing name) and returns its location. A failure raises
// Windows::Error with errno (ENOENT for a missing directory); a prefix with a reserved byte raises
// IllegalFileName.
FileLocation CreateUniqueFileChecked(const FileLocation& directory, UText<UTF8> prefix);
// The same for a new empty directory (mode 0700). A failure raises DirectoryCreateFailed
// (directory, errno).
FileLocation CreateUniqueDirectoryChecked(const FileLocation& directory, UText<UTF8> prefix);
// The relay's own temporary folder, "tmp" in MachineStateRoot(); never the system's shared one.
// Nothing is created here.
FileLocation TemporaryDirectory();
// A new unique empty file with the prefix in TemporaryDirectory(), which is created (mode 0700, and
// the state root above it) when missing.
FileLocation CreateTemporaryFile(UText<UTF8> prefix);
// A new unique empty file with the prefix in `location` when that is an existing directory, else
// beside it in its parent (Parent's failures apply). No directory is created.
FileLocation CreateTemporaryFileIn(const FileLocation& location, UText<UTF8> prefix);

// Copies one regular file (a symbolic link is followed) to a new target with the source's mode bits
// and last-write time; never replaces. The room is asked for the source's size once the source is
// open and before the target is made, so its refusal (the room's failure) leaves no target. A
// missing source raises FileNotFoundError (source, ENOENT); an existing target FileFoundError
// (target, EEXIST) and stays unchanged; a source that is not a regular file FileCopyError (EISDIR
// or EINVAL). Any failure after the target was created removes it and raises FileCopyError
// (source, target, errno).
void CopyFileChecked(const FileLocation& source, const FileLocation& target, WriteRoom& room);
// CopyFileChecked from a source that the caller has open for reading (and keeps owning), from its
// first byte; `source` names it in failures. The tree copy opens each file relative to its
// directory's descriptor and without following a symbolic link, then copies it with this.
void CopyOpenFileChecked(int sourceDescriptor, const FileLocation& source,
                         const FileLocation& target, WriteRoom& room);
// True when the two existing items lie on one file system, so a rename between them moves no byte.
// A missing item raises FileNotFoundError (errno); another failure of stat is mapped.
bool AreOnOneFileSystem(const FileLocation& first, const FileLocation& second);
// Gives the file at `source` a second name `target` (link(2); never replaces, never follows a
// symbolic link): both names then share one content, so neither may be rewritten in place. Answers
// false, with nothing made, where the file system cannot (EXDEV across file systems, EPERM,
// EMLINK, EOPNOTSUPP): the caller copies instead. An existing target raises FileFoundError (target,
// EEXIST); any other failure FileCopyError (source, target, errno).
bool TryLinkFile(const FileLocation& source, const FileLocation& target);
// When the source exists, removes the target first as RemoveItemChecked does, so it replaces a
// file (a name the target shared with another file by a hard link leaves that file as it was);
// then copies as CopyFileChecked.
void CopyItemChecked(const FileLocation& source, const FileLocation& target, WriteRoom& room);

// Moves a file or directory without replacing (renameat2 with RENAME_NOREPLACE). A missing source
// raises FileNotFoundError (source, ENOENT); an existing target FileFoundError (target, 0); a
// failed rename FileMoveError (source, target, errno). Across file systems a regular file is copied
// onto the target (as CopyFileChecked, without asking a room: a move changes no total within the
// relay's own volume) and its source deleted; anything else raises FileMoveError (EXDEV).
void MoveFileChecked(const FileLocation& source, const FileLocation& target);
// Moves a file or directory over an existing target of the same kind (rename). Exactly one of the
// two being a directory raises DirectoryFoundError (code 0) naming that one; other failures as
// MoveFileChecked. Across file systems a regular file is copied to a unique "tarvok" file beside
// the target, renamed over it, and its source deleted.
void ForceMoveFileChecked(const FileLocation& source, const FileLocation& target);
// Swaps two existing items in one step (renameat2 with RENAME_EXCHANGE): each name holds what the
// other held, and both names exist throughout. A missing item raises FileNotFoundError (ENOENT);
// items on different file systems and other failures raise FileMoveError (first, second, errno).
void ExchangeItemsChecked(const FileLocation& first, const FileLocation& second);
// MoveFileChecked under RetryFileOperation, named "MoveFile".
void MoveFileRetried(const FileLocation& source, const FileLocation& target, FileRetryLog& log);
void MoveFileRetried(const FileLocation& source, const FileLocation& target);
// ForceMoveFileChecked under RetryFileOperation, named "ForceMoveFile".
void ForceMoveFileRetried(const FileLocation& source, const FileLocation& target,
                          FileRetryLog& log);
void ForceMoveFileRetried(const FileLocation& source, const FileLocation& target);

// Deletes one file or symbolic link (never what it points at). A missing item raises
// FileNotFoundError (errno); a directory FileNotFoundError (code 0); unlink's failure is mapped.
void DeleteFileItemChecked(const FileLocation& location);
// DeleteFileItemChecked under RetryFileOperation, named "DeleteFile".
void DeleteFileRetried(const FileLocation& location, FileRetryLog& log);
void DeleteFileRetried(const FileLocation& location);
// How RemoveQuietly removes: kOnce is one attempt of RemoveItemChecked (a file, a symbolic link or an
// empty directory; nothing there is accepted), for a leftover that a later pass meets again. kRetried
// deletes a file or symbolic link that is there with DeleteFileRetried and a plain log, for a file
// whose deletion the system relies on (a shared or half-written file); it may block up to 10.2 s in
// the retry pauses. A directory found there gets the one attempt of kOnce: no pause would empty it.
enum class QuietRemoval { kOnce, kRetried };
// Removes what is at the location and swallows every failure: what cannot be removed stays, said
// only on "debug" ("Unable to delete {location}: {failure}", FoundationLog.h). An empty location
// is a failure like any other, and not said.
void RemoveQuietly(const FileLocation& location, QuietRemoval removal = QuietRemoval::kOnce) noexcept;
// Removes a file, a symbolic link (never following it, also when it points at a directory) or an
// empty directory; nothing existing is accepted. Files as DeleteFileItemChecked, directories as
// RemoveDirectoryChecked.
void RemoveItemChecked(const FileLocation& location);
// Removes one empty directory, or a symbolic link to a directory (the link only). Nothing there, or
// no directory, raises DirectoryNotFoundError (code 0); a failed rmdir or unlink raises FileIOError
// itself (errno, unmapped), so a directory that is not empty gives ENOTEMPTY.
void RemoveDirectoryChecked(const FileLocation& location);
// RemoveItemChecked under RetryFileOperation, named "ForceNonexistence".
void ForceNonexistence(const FileLocation& location, FileRetryLog& log);
void ForceNonexistence(const FileLocation& location);
