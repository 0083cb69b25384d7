#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class DataReader;
class DataReceiver;
class FileReader;
class Interruptor;
class WriteRoom;

// The differential step of an integral site: a diff-site file from the parent turns the folder of
// an older version into the folder of the new one. The file is a "##SC001" container of archive
// entries (kind "_" with a 4-byte size only; ArchiveWriter.h gives the layout) ended by 5F 00. An
// entry's name counts from after its first "/" or "\"; a name beginning "__dif_" (ASCII case
// ignored) carries a difference for the file named by the rest, any other the whole file.
// Every file written is hashed as it is written and kept only when its hash equals the preferred
// hash (of the allowed digests, AuthorizedDigestAlgorithms) that the new list gives for it; the
// caller then verifies the whole folder against the list and fetches what is missing.
// The interruptor is polled before every read of the diff-site file and before each file copied;
// a stop (StopRequest) ends the call at once, the file being written deleted. The room is asked
// before each block written into the new folder (FileDataSink, CopyFileChecked); its refusal
// (GatherAnswerTooLarge) ends the call the same way. The new folder's files may share their content
// with the old folder's (LinkOrCopyFile), so nothing here writes a file of the new folder in place:
// a file there is removed before its name is written again.
// Threads: the gather thread; nothing is shared.

// ApplyDiffSiteArchive, then CopyUnchangedFiles.
void ApplyDiffSite(const FileLocation& diffSite, const FileLocation& oldFolder,
                   const FileLocation& newFolder, const STDFileList& list, std::uint64_t byteLimit,
                   Interruptor& interruptor, WriteRoom& room);

// Writes the files of the diff-site file that the list names into the new folder, each under its
// name as one file name: a whole file as it stands, a difference applied to the old folder's file
// of that name. An entry the list does not name byte for byte (a name reserved by
// IsReservedVersionFileName counts as unnamed), or names without a hash of an allowed digest, is
// passed over without touching the folder. A written file is kept, with the list's time cut to an
// even second, only when its hash matches; otherwise it is deleted. A failure inside one entry (no
// base file, a bad difference, a write failure) loses that file only: the rest of the entry is
// skipped and the next entry read. A file already at the target's name (placed by an earlier
// difference) is removed before the entry is written, never truncated.
// The container is read under `byteLimit` (decompressed bytes, 0 = none). Failures that end the
// call, leaving the files kept so far: FileStartingBytesNotRecognized, FormatError for a kind byte
// other than "_" or a time length of 0, the time parser's failures for an unreadable time,
// NoMoreData for an archive cut inside an entry, ZlibError, UntrustedByteLimitExceeded, and the
// failures of opening or reading the file.
void ApplyDiffSiteArchive(const FileLocation& diffSite, const FileLocation& oldFolder,
                          const FileLocation& newFolder, const STDFileList& list,
                          std::uint64_t byteLimit, Interruptor& interruptor, WriteRoom& room);

// For each entry of the list, in order: when the old folder holds a regular file of the entry's
// name (not a reserved one at the top of the folder) with the listed size and the new folder
// nothing of that name, places it there with the list's time cut to an even second
// (LinkOrCopyFile: a hard link, which takes no room, when the old file has that time and the file
// system links; else a copy that asks the room). Contents are not compared. Names are joined with
// AppendRelativePath, so none leaves its folder. Failures of linking, copying (the room's refusal
// among them) and of setting the time end the call.
void CopyUnchangedFiles(const FileLocation& oldFolder, const FileLocation& newFolder,
                        const STDFileList& list, Interruptor& interruptor, WriteRoom& room);

// Applies one difference stream of exactly `length` bytes, read from `stream`, to the base (read
// forward from its position), writing the result to the sink and to the hash receiver; both are
// begun and, after a well-formed stream, ended. Commands are those of DifferenceMaker.h with
// operands of at most 2147483647. Failures: FormatError for a malformed command, an operand above
// the bound or a command that `length` cuts short; NoMoreData for a stream shorter than `length`
// or a copy past the base's end; the base's and the sink's failures. After a failure the stream's
// position within the `length` bytes is unknown and the outputs are not ended.
void ApplyDifferenceStream(std::uint64_t length, FileReader& base, DataReader& stream,
                           DataReceiver& sink, DataReceiver& hash);

// The part of an archive entry name after its first "/" or "\" (the whole name without one), less
// one trailing NUL byte.
UText<UTF8> ArchiveEntryPathTail(UText<UTF8> name);
