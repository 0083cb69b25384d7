#pragma once
#include <set>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/DigestAlgorithmListParser.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class ExtractedFileDigests;
class Interruptor;
class WriteRoom;

// The one way the files of an archive from outside (the parent's full site, an archived site of
// the gather inbox) enter a version's folder. The caller extracts the archive into a private
// folder (one the server never serves, removed afterwards); from there only the files the signed
// list names are taken, each checked against its listed size and hash before it enters: no byte
// past the listed size is read or written. A file of exactly the listed size is hashed where it
// lies (or as its extraction wrote it) and renamed into the folder when both folders share a file
// system; any other is copied and hashed as it is written. Nothing is flushed: the caller flushes
// the version once before it is published (FlushVolume).
// Whatever else the archive holds (unlisted files, "__sdirlist", "__sdirlistc", "__fullsite")
// stays behind and goes with the private folder.
// Threads: the caller's; both folders belong to the caller.

// Why an entry of the list was not placed.
enum class ListedFileRefusal {
  // Its URL names no file, or a name the relay reserves (IsReservedVersionFileName).
  kNoFileName,
  // The archive has no regular file for it.
  kMissing,
  // It carries no hash of an allowed digest.
  kNoUsableHash,
  // The archive's file is shorter than the listed size (nothing was written).
  kTooShort,
  // The bytes written differ from the listed hash (they were deleted again).
  kHashDiffers,
};

// The outcome of one copy.
struct ListedFilesCopy {
  struct Refused {
    FileLocation target;
    ListedFileRefusal why;
  };
  // The entries not placed, in list order, with their place in the folder.
  std::vector<Refused> refused;
  // The top-level names of the private folder that placed files came from.
  std::set<std::string> taken;
  bool IsComplete() const noexcept { return refused.empty(); }
};

// "names no file of its own", "is missing", "carries no usable hash", "is shorter than its listed
// size", "differs from its listed hash".
UText<UTF8> DescribeListedFileRefusal(ListedFileRefusal why) noexcept;

// For each entry of the list in order, the interruptor polled before each:
// - its target is SiteFolderLocator(folder), its source SiteFolderLocator(unpacked); a target
//   that an earlier entry of this call placed is left as it stands;
// - the source must be a regular file (kMissing) of at least the listed size (kTooShort), and the
//   entry must carry a hash that SelectPreferredHash and AuthorizedDigestForHash accept
//   (kNoUsableHash);
// - then a file there is removed and missing folders are made; a source of exactly the listed
//   size on the folder's file system is hashed (or its digest is taken from `written`, the digests
//   its extraction took, when given and holding one) and, when its hash is the listed one, renamed
//   to the target (it leaves the private folder); any other source has its listed size read and
//   written to the target, hashed as it is written, so a file that grew past its listed size loses
//   the excess, and a hash that differs deletes the target. Either way a hash that differs is
//   kHashDiffers and leaves no target. A kept file takes the list's time cut to an even second.
// Each refusal is logged on debug as "Listed file not taken: {target}: {why}".
// A rename takes no room; each block written is asked of the room first.
// Failures: StopRequest; the room's refusal, the file layer's and the hashing's, after the target
// being written was deleted. Files placed before a failure stay.
ListedFilesCopy CopyListedFiles(const FileLocation& unpacked, const FileLocation& folder,
                                const STDFileList& list, const DigestAlgorithmList& allowed,
                                Interruptor& interruptor, WriteRoom& room,
                                const ExtractedFileDigests* written = nullptr);

// Logs on debug "Archive entry not listed, left out: {name}" for each top-level entry of the
// private folder whose name is not among `taken`, in enumeration order. Listing failures raise.
void LogArchiveEntriesLeftOut(const FileLocation& unpacked, const std::set<std::string>& taken);
