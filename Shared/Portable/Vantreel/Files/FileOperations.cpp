/*
 * Creates, copies, moves, links and removes files and directories with POSIX calls, and reports
 * failures as exceptions, many of which carry the errno value. Checks made in advance choose the
 * error to raise; O_EXCL and RENAME_NOREPLACE then let the system refuse a target that appeared in
 * between. Copies go to a newly created target or, for a replacing move between file systems, to a
 * temporary file beside the target that is then renamed over it. The Retried functions and
 * ForceNonexistence hand a Checked function to RetryFileOperation.
 */
#include "Shared/Portable/Vantreel/Files/FileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileErrorTables.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

namespace {

// mkostemp and mkdtemp need these six characters at the very end of the path and overwrite them in
// place.
constexpr UText<UTF8> kUniqueNameSuffix = "XXXXXX";

void RequireLocation(const FileLocation& location) {
  if (location.IsEmpty()) {
    throw EmptyFileLocationError();
  }
}

// Must be called before another system call or cleanup, which could change errno.
std::uint32_t LastError() { return static_cast<std::uint32_t>(errno); }

// rename, or renameat2 with `flags`.
int Rename(const char* source, const char* target, unsigned flags) {
  // Without flags an existing target is replaced; with RENAME_NOREPLACE the call fails with EEXIST
  // instead, in one step with the check.
  return flags == 0 ? rename(source, target) : renameat2(AT_FDCWD, source, AT_FDCWD, target, flags);
}

// The source of a copy: the open regular file (owned or borrowed) and its status.
struct CopySource {
  // Empty when the descriptor belongs to the caller, which then stays responsible for closing it.
  HandleHolder owned;
  // The descriptor to read from in both cases; when owned holds it, it is open only as long as
  // owned is.
  int file = -1;
  struct stat status;
};

// Copies the source into the open `out`: the bytes, then the permission bits and the last-write
// time; then closes `out`, so that a failing close counts too. 0 or errno.
std::uint32_t CopyOpenFile(const CopySource& in, HandleHolder out) {
  std::uint32_t error = CopyToEnd(in.file, out.Get());
  // The umask narrows the mode given at creation: a source of 0664 under umask 022 starts as 0644
  // and gets 0664 here. The mask leaves out the set-user-ID, set-group-ID and sticky bits.
  if (error == 0 && fchmod(out.Get(), in.status.st_mode & 0777) != 0) {
    error = LastError();
  }
  // UTIME_OMIT leaves the access time alone. The last-write time is set after the bytes, since
  // writing would move it again.
  const timespec times[2] = {{0, UTIME_OMIT}, in.status.st_mtim};
  if (error == 0 && futimens(out.Get(), times) != 0) {
    error = LastError();
  }
  const std::uint32_t closeError = out.Close();
  // The first failure is the one reported; the close error counts only when all before it went
  // well.
  return error != 0 ? error : closeError;
}

// Checks that the open source of a copy is a regular file; raises FileCopyError otherwise.
void CheckCopySource(CopySource& opened, const FileLocation& source, const FileLocation& target) {
  // Asks the open descriptor, not the path, so the file that is checked is the file that is copied
  // even if the name is given to another one meanwhile.
  if (fstat(opened.file, &opened.status) != 0) {
    throw FileCopyError(source, target, LastError());
  }
  if (!S_ISREG(opened.status.st_mode)) {
    throw FileCopyError(source, target, S_ISDIR(opened.status.st_mode) ? EISDIR : EINVAL);
  }
}

// Opens the source of a copy and checks that it is a regular file. Raises FileNotFoundError for a
// missing source and FileCopyError otherwise.
CopySource OpenCopySource(const FileLocation& source, const FileLocation& target) {
  CopySource opened{OpenDescriptor(source.NativePath().begin(), O_RDONLY), -1, {}};
  if (opened.owned.IsEmpty()) {
    if (errno == ENOENT) {
      throw FileNotFoundError(source, ENOENT);
    }
    throw FileCopyError(source, target, LastError());
  }
  opened.file = opened.owned.Get();
  CheckCopySource(opened, source, target);
  return opened;
}

// Takes the room for the source's bytes, creates the target (never replacing) and copies the
// source into it; removes a partial target.
void CopyToNewTarget(const CopySource& in, const FileLocation& source, const FileLocation& target,
                     WriteRoom& room) {
  // Comes before the target is created, so if Take raises, no target is left behind. The amount is
  // the size that fstat reported.
  room.Take(static_cast<std::uint64_t>(in.status.st_size));
  const AutoUString<UTF8> targetPath = target.NativePath();
  // O_EXCL joins the check for an existing target and the creation in one step, so an existing
  // file is neither opened nor cut short.
  HandleHolder out = OpenDescriptor(targetPath.begin(), O_WRONLY | O_CREAT | O_EXCL,
                                    static_cast<mode_t>(in.status.st_mode & 0777));
  if (out.IsEmpty()) {
    if (errno == EEXIST) {
      throw FileFoundError(target, EEXIST);
    }
    throw FileCopyError(source, target, LastError());
  }
  const std::uint32_t error = CopyOpenFile(in, std::move(out));
  if (error != 0) {
    // The target did not exist before this call, so what is removed here is the partial copy. The
    // error is already saved, and unlink may change errno.
    unlink(targetPath.begin());
    throw FileCopyError(source, target, error);
  }
}

void RequireSourceAndTarget(const FileLocation& source, const FileLocation& target) {
  RequireLocation(source);
  RequireLocation(target);
}

// "directory/prefixXXXXXX" with a NUL after it, for mkostemp and mkdtemp.
CopiedUString<UTF8> UniqueNameTemplate(const FileLocation& directory, UText<UTF8> prefix) {
  RequireLocation(directory);
  // A '/' in the prefix would lead into another directory. An empty prefix passes and gives a name
  // of just the six filled-in characters.
  if (ContainsIllegalFileNameCharacter(prefix)) {
    throw IllegalFileName();
  }
  CopiedUString<UTF8> path =
      FileLocation(directory, ConcatenateText(prefix, kUniqueNameSuffix)).NativePath();
  // This NUL counts in the length, unlike the one NativePath adds, so FilledTemplate has to cut it
  // off. "/d" with the prefix "ab" gives "/d/abXXXXXX" and the NUL, 12 bytes.
  path.AppendText(std::string_view("", 1));
  return path;
}

// The location of a template that mkostemp or mkdtemp filled in.
FileLocation FilledTemplate(const CopiedUString<UTF8>& path) {
  return FileLocation(UText<UTF8>(path.begin(), path.end() - 1));
}

// The copy of a move across file systems. Only regular files are copied; a directory, a link or
// any other kind raises FileMoveError (EXDEV).
void MoveAcrossDevices(const FileLocation& source, const FileLocation& target, bool replace) {
  struct stat status;
  // lstat looks at the link itself, so a symbolic link is refused here and the file it points at
  // is not copied in its place.
  if (lstat(source.NativePath().begin(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw FileMoveError(source, target, EXDEV);
  }
  // CopyFileChecked creates the target with O_EXCL, so one that appeared since Move looked raises
  // FileFoundError and the source stays.
  if (!replace) {
    WriteRoom::Uncounted moved;
    CopyFileChecked(source, target, moved);
    DeleteFileItemChecked(source);
    return;
  }
  const CopySource in = OpenCopySource(source, target);
  // The temporary file lies in the target's own directory so that the rename below stays on one
  // file system and swaps the finished copy in as one step. A target without '/' raises
  // InvalidFileLocation from Parent before anything is created.
  CopiedUString<UTF8> temporaryPath = UniqueNameTemplate(target.Parent(), "tarvok");
  HandleHolder out = CreateUniqueFile(temporaryPath.begin());
  if (out.IsEmpty()) {
    throw FileCopyError(source, target, LastError());
  }
  if (const std::uint32_t error = CopyOpenFile(in, std::move(out))) {
    unlink(temporaryPath.begin());
    throw FileCopyError(source, target, error);
  }
  if (rename(temporaryPath.begin(), target.NativePath().begin()) != 0) {
    // Saved before unlink, which may overwrite errno.
    const std::uint32_t error = LastError();
    unlink(temporaryPath.begin());
    throw FileMoveError(source, target, error);
  }
  // The source goes last, once the copy is complete under the target's name; if this raises, both
  // exist.
  DeleteFileItemChecked(source);
}

void Move(const FileLocation& source, const FileLocation& target, bool replace) {
  RequireSourceAndTarget(source, target);
  const std::uint32_t sourceAttributes = FileAttributes::Read(source);
  if (sourceAttributes == FileAttributes::kMissing) {
    throw FileNotFoundError(source, ENOENT);
  }
  const std::uint32_t targetAttributes = FileAttributes::Read(target);
  if (targetAttributes != FileAttributes::kMissing) {
    if (!replace) {
      throw FileFoundError(target, 0);
    }
    const bool sourceIsDirectory = (sourceAttributes & FileAttributes::kDirectory) != 0;
    const bool targetIsDirectory = (targetAttributes & FileAttributes::kDirectory) != 0;
    // A directory may replace only a directory, and a file only a file. The error names whichever
    // of the two is the directory: moving a folder onto a file names the source.
    if (sourceIsDirectory != targetIsDirectory) {
      throw DirectoryFoundError(sourceIsDirectory ? source : target, 0);
    }
  }
  // A target that appears after the check above makes a move without replacing fail with EEXIST,
  // raised below as FileMoveError. When replacing, rename accepts a target directory only if it is
  // empty.
  if (Rename(source.NativePath().begin(), target.NativePath().begin(),
             replace ? 0 : RENAME_NOREPLACE) == 0) {
    return;
  }
  const std::uint32_t error = LastError();
  // rename cannot cross file systems; only this error leads to a copy.
  if (error == EXDEV) {
    MoveAcrossDevices(source, target, replace);
    return;
  }
  throw FileMoveError(source, target, error);
}

}  // namespace

// An existing directory counts as success and keeps its mode; anything else at the location raises
// DirectoryNotFoundError.
void CreateDirectoryChecked(const FileLocation& location, std::uint32_t mode) {
  RequireLocation(location);
  const std::uint32_t attributes = FileAttributes::Read(location);
  if (attributes == FileAttributes::kMissing) {
    if (mkdir(location.NativePath().begin(), static_cast<mode_t>(mode)) == 0) {
      return;
    }
    const std::uint32_t error = LastError();
    // Another thread or process may have made the same directory in between.
    const std::uint32_t now = FileAttributes::Read(location);
    // EEXIST is forgiven only if a directory is there now; a file that took the name still raises.
    if (error != EEXIST || now == FileAttributes::kMissing ||
        (now & FileAttributes::kDirectory) == 0) {
      ThrowFileErrorForCode(location, error);
    }
    return;
  }
  if ((attributes & FileAttributes::kDirectory) == 0) {
    throw DirectoryNotFoundError(location, 0);
  }
}

// Climbs to the nearest existing ancestor and creates on the way back. With only "/a" present,
// "/a/b/c" calls itself for "/a/b" and "/a", then makes "/a/b" and last "/a/b/c". An ancestor that
// is a file raises FileFoundError for itself before anything below it is made.
void CreateDirectoryChain(const FileLocation& location) {
  RequireLocation(location);
  const std::uint32_t attributes = FileAttributes::Read(location);
  if (attributes != FileAttributes::kMissing) {
    if ((attributes & FileAttributes::kDirectory) == 0) {
      throw FileFoundError(location, 0);
    }
    return;
  }
  if (!location.IsRoot()) {
    CreateDirectoryChain(location.Parent());
  }
  CreateDirectoryChecked(location);
}

void CreateNewFileChecked(const FileLocation& location) {
  RequireLocation(location);
  HandleHolder file =
      OpenDescriptor(location.NativePath().begin(), O_WRONLY | O_CREAT | O_EXCL, kPrivateFileMode);
  if (file.IsEmpty()) {
    if (errno == EEXIST) {
      throw FileExists(location, EEXIST);
    }
    throw FileCreateFailed(location, LastError());
  }
  if (const std::uint32_t error = file.Close()) {
    throw FileCreateFailed(location, error);
  }
}

FileLocation CreateUniqueFileChecked(const FileLocation& directory, UText<UTF8> prefix) {
  CopiedUString<UTF8> path = UniqueNameTemplate(directory, prefix);
  // Writes the chosen name into path, from which FilledTemplate then reads it.
  HandleHolder file = CreateUniqueFile(path.begin());
  if (file.IsEmpty()) {
    RaiseLastWindowsError();
  }
  RaiseWindowsError(file.Close());
  return FilledTemplate(path);
}

// mkdtemp picks the name and creates the directory in one step, with mode 0700, so two callers
// with the same prefix get different directories.
FileLocation CreateUniqueDirectoryChecked(const FileLocation& directory, UText<UTF8> prefix) {
  CopiedUString<UTF8> path = UniqueNameTemplate(directory, prefix);
  if (mkdtemp(path.begin()) == nullptr) {
    throw DirectoryCreateFailed(directory, LastError());
  }
  return FilledTemplate(path);
}

FileLocation TemporaryDirectory() { return FileLocation(MachineStateRoot(), "tmp"); }

FileLocation CreateTemporaryFile(UText<UTF8> prefix) {
  const FileLocation directory = TemporaryDirectory();
  if (!directory.Exists()) {
    CreateDirectoryChain(directory.Parent());
    // Only the last folder gets this explicit mode. If another process makes it after the Exists
    // test, the call still succeeds.
    CreateDirectoryChecked(directory, 0700);
  }
  return CreateUniqueFileChecked(directory, prefix);
}

FileLocation CreateTemporaryFileIn(const FileLocation& location, UText<UTF8> prefix) {
  RequireLocation(location);
  const std::uint32_t attributes = FileAttributes::Read(location);
  const bool isDirectory =
      attributes != FileAttributes::kMissing && (attributes & FileAttributes::kDirectory) != 0;
  // A location that is a file, or where nothing is, stands for its folder: for a missing "/d/x"
  // the new file goes into "/d".
  return CreateUniqueFileChecked(isDirectory ? location : location.Parent(), prefix);
}

void CopyFileChecked(const FileLocation& source, const FileLocation& target, WriteRoom& room) {
  RequireSourceAndTarget(source, target);
  // The opened source is a temporary that lives to the end of this statement, so its descriptor
  // stays open for the whole copy.
  CopyToNewTarget(OpenCopySource(source, target), source, target, room);
}

void CopyOpenFileChecked(int sourceDescriptor, const FileLocation& source,
                         const FileLocation& target, WriteRoom& room) {
  RequireSourceAndTarget(source, target);
  // The empty holder leaves the caller's descriptor open on return. The source location serves
  // only for the errors.
  CopySource in{HandleHolder(), sourceDescriptor, {}};
  CheckCopySource(in, source, target);
  // The caller may have read from the descriptor already; copying from its present offset would
  // lose the start. The offset is not put back afterwards.
  if (lseek(sourceDescriptor, 0, SEEK_SET) != 0) {
    throw FileCopyError(source, target, LastError());
  }
  CopyToNewTarget(in, source, target, room);
}

// stat follows symbolic links, so a link is judged by the file system of what it points at. Both
// items must exist; a failure on the first is raised before the second is looked at.
bool AreOnOneFileSystem(const FileLocation& first, const FileLocation& second) {
  RequireSourceAndTarget(first, second);
  struct stat firstStatus {};
  struct stat secondStatus {};
  for (const auto& [location, status] :
       {std::pair{&first, &firstStatus}, std::pair{&second, &secondStatus}}) {
    if (stat(location->NativePath().begin(), status) != 0) {
      ThrowFileErrorForCode(*location, LastError());
    }
  }
  return firstStatus.st_dev == secondStatus.st_dev;
}

bool TryLinkFile(const FileLocation& source, const FileLocation& target) {
  RequireSourceAndTarget(source, target);
  // With flags 0 a symbolic link at the source is itself linked, not the file behind it.
  if (linkat(AT_FDCWD, source.NativePath().begin(), AT_FDCWD, target.NativePath().begin(), 0) ==
      0) {
    return true;
  }
  const std::uint32_t error = LastError();
  switch (error) {
    // These say that a hard link cannot be made here, such as across file systems or when the
    // source has its maximum of links. No target was created, so the caller can still copy.
    case EXDEV:
    case EPERM:
    case EMLINK:
    case EOPNOTSUPP:
      return false;
    case EEXIST:
      throw FileFoundError(target, error);
    default:
      throw FileCopyError(source, target, error);
  }
}

void CopyItemChecked(const FileLocation& source, const FileLocation& target, WriteRoom& room) {
  RequireSourceAndTarget(source, target);
  // With nothing at the source the target is left alone, and the copy below raises
  // FileNotFoundError.
  if (source.Exists()) {
    RemoveItemChecked(target);
  }
  CopyFileChecked(source, target, room);
}

void MoveFileChecked(const FileLocation& source, const FileLocation& target) {
  Move(source, target, false);
}

void ForceMoveFileChecked(const FileLocation& source, const FileLocation& target) {
  Move(source, target, true);
}

void ExchangeItemsChecked(const FileLocation& first, const FileLocation& second) {
  RequireSourceAndTarget(first, second);
  // RENAME_EXCHANGE swaps the two names in one step, so neither is absent in between; both must
  // exist.
  if (renameat2(AT_FDCWD, first.NativePath().begin(), AT_FDCWD, second.NativePath().begin(),
                RENAME_EXCHANGE) == 0) {
    return;
  }
  const std::uint32_t error = LastError();
  if (error == ENOENT) {
    throw FileNotFoundError(
        FileAttributes::Read(first) == FileAttributes::kMissing ? first : second, error);
  }
  throw FileMoveError(first, second, error);
}

void MoveFileRetried(const FileLocation& source, const FileLocation& target, FileRetryLog& log) {
  RetryFileOperation(MoveFileChecked, "MoveFile", source, target, log);
}

void MoveFileRetried(const FileLocation& source, const FileLocation& target) {
  // This log ends with the call; the form above leaves it with the caller.
  FileRetryLog log;
  MoveFileRetried(source, target, log);
}

void ForceMoveFileRetried(const FileLocation& source, const FileLocation& target,
                          FileRetryLog& log) {
  RetryFileOperation(ForceMoveFileChecked, "ForceMoveFile", source, target, log);
}

void ForceMoveFileRetried(const FileLocation& source, const FileLocation& target) {
  FileRetryLog log;
  ForceMoveFileRetried(source, target, log);
}

void DeleteFileItemChecked(const FileLocation& location) {
  RequireLocation(location);
  const AutoUString<UTF8> path = location.NativePath();
  struct stat status;
  // lstat does not follow links, so a symbolic link to a directory passes the directory test below
  // and the link itself is deleted.
  if (lstat(path.begin(), &status) != 0) {
    throw FileNotFoundError(location, LastError());
  }
  if (S_ISDIR(status.st_mode)) {
    // The code is 0 because no system call failed.
    throw FileNotFoundError(location, 0);
  }
  if (unlink(path.begin()) != 0) {
    ThrowFileErrorForCode(location, LastError());
  }
}

void DeleteFileRetried(const FileLocation& location, FileRetryLog& log) {
  RetryFileOperation(DeleteFileItemChecked, "DeleteFile", location, log);
}

void DeleteFileRetried(const FileLocation& location) {
  FileRetryLog log;
  DeleteFileRetried(location, log);
}

namespace {

// RemoveItemChecked with its way to delete a file or symbolic link; a directory gets one attempt
// of RemoveDirectoryChecked whatever the way (no pause empties it).
void RemoveItemWith(const FileLocation& location, void (*deleteFile)(const FileLocation&)) {
  RequireLocation(location);
  const std::uint32_t attributes = FileAttributes::Read(location);
  // Nothing there is already the wanted result, so a missing item is no error.
  if (attributes == FileAttributes::kMissing) {
    return;
  }
  if ((attributes & FileAttributes::kDirectory) != 0) {
    RemoveDirectoryChecked(location);
  } else {
    deleteFile(location);
  }
}

}  // namespace

void RemoveQuietly(const FileLocation& location, QuietRemoval removal) noexcept {
  try {
    // The pointer's type selects the DeleteFileRetried overload without a log; the bare name would
    // be ambiguous in the conditional below.
    void (*const retried)(const FileLocation&) = &DeleteFileRetried;
    RemoveItemWith(location, removal == QuietRemoval::kOnce ? &DeleteFileItemChecked : retried);
  } catch (...) {
    // What cannot be removed stays behind; the callers are destructors and cleanups.
    try {
      // An empty location, which RemoveItemWith refuses, ends here without a line in the log.
      if (!location.IsEmpty() && FoundationLog::IsEnabled(kDebugChannel)) {
        FoundationLog::Write(kDebugChannel,
                             JoinText({UText<UTF8>("Unable to delete "), location.Text(),
                                       UText<UTF8>(": "), DescribeCurrentException().Text()},
                                      "")
                                 .Text());
      }
    } catch (...) {
      // Not even the line could be written.
    }
  }
}

void RemoveItemChecked(const FileLocation& location) {
  RemoveItemWith(location, &DeleteFileItemChecked);
}

void RemoveDirectoryChecked(const FileLocation& location) {
  RequireLocation(location);
  const std::uint32_t attributes = FileAttributes::Read(location);
  if (attributes == FileAttributes::kMissing || (attributes & FileAttributes::kDirectory) == 0) {
    throw DirectoryNotFoundError(location, 0);
  }
  const AutoUString<UTF8> path = location.NativePath();
  // rmdir does not accept a symbolic link, so a link to a directory is unlinked and the directory
  // behind it stays. A real directory must be empty, else FileIOError is raised.
  const int result = (attributes & FileAttributes::kReparsePoint) != 0 ? unlink(path.begin())
                                                                       : rmdir(path.begin());
  if (result != 0) {
    throw FileIOError(location, LastError());
  }
}

void ForceNonexistence(const FileLocation& location, FileRetryLog& log) {
  // RemoveItemChecked accepts a missing item, so an attempt that finds it already gone succeeds.
  RetryFileOperation(RemoveItemChecked, "ForceNonexistence", location, log);
}

void ForceNonexistence(const FileLocation& location) {
  FileRetryLog log;
  ForceNonexistence(location, log);
}
