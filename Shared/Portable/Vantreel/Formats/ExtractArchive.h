#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"

// Unpacks an archive (ArchiveWriter.h gives the format) under a target directory that exists. The
// first 8 bytes tell a "##SC001" container from a bare entry stream; each entry is then read and
// made:
// - A name without the '2' flag is converted from the system code page (SystemCodePageToUTF8:
//   invalid bytes become U+FFFD); a flagged one is taken as UTF-8. '\' counts as '/'.
// - The location is AppendRelativePath(target, name): ".." never climbs above the target, an
//   absolute name lands inside it, and a NUL byte, a reserved character or an over-long component
//   raises IllegalFileName. Only files and directories are made, never links.
// - A name ending in '/' is a directory: a non-zero size raises FormatError; the directory and its
//   missing parents are created (a one-byte name "/" creates nothing).
// - Otherwise the file's missing directories are created, the file is created or truncated,
//   exactly `size` bytes (or the first bytes a selector grants) are written into it, and it is
//   closed; then its last-write time becomes the entry's time cut to an even second. A time that
//   does not parse, or cannot be set, leaves the time of extraction. Nothing is flushed: callers
//   extract into a scratch folder and make durable what they keep of it (FlushVolume).
// Reading stops at the end marker; nothing after it is read unless the caller asks that the
// archive end its stream (ArchiveExtractionChecks::endsStream).
// The limit (0 = none) caps the entry stream: the decompressed bytes (with the 12 header bytes) of
// a container, the bytes read of a bare stream. The first read that starts with more than the
// limit counted raises UntrustedByteLimitExceeded, so less than the limit plus one read (32 KiB)
// reaches the disk.
// A selector (ArchiveEntrySelector) chooses the entries that are made: the others are read past,
// and nothing of them reaches the disk.
// Failures: NoMoreData for an archive that ends inside an entry (and for any stream shorter than 8
// bytes, the bare empty archive 5F 00 included); FormatError for a size-form byte other than '_' or
// '1' or a time length of 0; IllegalFileName; ZlibError; UntrustedByteLimitExceeded; the checks'
// TooManyArchiveEntries and BytesAfterArchiveEnd; file errors (an empty name is the target itself
// and raises FilePermissionError). Entries made before a failure stay: callers extract into a fresh
// directory and remove it on failure.
// Threads: any thread; the target belongs to the caller.

// Sees the files of an extraction as they are written, so that their bytes need not be read again
// (a digest of each). Called on the extracting thread, for each file entry in archive order: a
// later entry of the same name opens the same file again and is seen again.
class ExtractedFileObserver {
 public:
  virtual ~ExtractedFileObserver() = default;
  // The entry's file was opened (created or truncated; `file` is open at its location) to take
  // `size` bytes. Answers
  // a receiver that gets the same bytes as the file (begun, written, ended), or null.
  virtual DataReceiver* FileOpened(const WindowsPlatform::FileWritingPath& file,
                                   std::uint64_t size) = 0;
  // The file's bytes, all of them, were written and the receiver ended. Not called for an entry
  // whose writing failed: the extraction fails with it.
  virtual void FileWritten(const WindowsPlatform::FileWritingPath& file) = 0;
};

// Chooses the entries of an archive that are made, for an archive whose useful entries the caller
// knows beforehand (a site's signed list names them): whatever else the archive holds never
// becomes a file or a directory, and the number of its entries is bounded before any is read.
// Called on the extracting thread.
class ArchiveEntrySelector {
 public:
  // The answer of BytesToMake for an entry of which nothing is made.
  static constexpr std::uint64_t kReadPast = UINT64_MAX;
  // The answer of StartExtraction that bounds nothing.
  static constexpr std::uint64_t kAnyNumber = UINT64_MAX;

  virtual ~ArchiveEntrySelector() = default;
  // An extraction into `target` begins; what earlier extractions showed the selector is forgotten.
  // Answers the most entries (files and directories, made or not) the archive may hold: the entry
  // after them raises TooManyArchiveEntries as soon as its header was read; or kAnyNumber.
  virtual std::uint64_t StartExtraction(const FileLocation& target) = 0;
  // For each entry in archive order, after its header and before anything of it is made: its
  // location (as above), whether its name ends in '/', and its size. Answers how many of its first
  // bytes its file gets (at most `size`; the rest of its content is read past), or kReadPast, when
  // nothing is made for the entry and all its content is read past. A directory entry is made for
  // any other answer.
  virtual std::uint64_t BytesToMake(const FileLocation& location, bool directory,
                                    std::uint64_t size) = 0;
};

// What a caller asks of an extraction beyond the format; every check is off by default.
struct ArchiveExtractionChecks {
  // The limit above (0 = none).
  std::uint64_t limit = 0;
  // Sees each file as it is written. Borrowed for the call.
  ExtractedFileObserver* observer = nullptr;
  // Chooses the entries that are made and bounds their number. Borrowed for the call.
  ArchiveEntrySelector* selector = nullptr;
  // The archive is the whole stream: a byte after its end marker, inside a container's content or
  // after the container's zlib stream, raises BytesAfterArchiveEnd once the archive was extracted.
  // A stream that has not ended is waited for (DataReader::AtEnd).
  bool endsStream = false;
};

// Every block of a made file is asked of the room (WriteRoom.h, called on the extracting thread)
// before it is written, so that an archive of outside bytes stops before it fills its volume: its
// refusal fails the extraction before any byte of the block is written.

// Opens the archive file and extracts it from offset 0.
void ExtractArchive(const FileLocation& archive, const FileLocation& targetDirectory,
                    std::uint64_t limit, WriteRoom& room);
// Extracts the archive that the source holds from its current position; the observer, when given,
// sees each file (it is borrowed for the call).
void ExtractArchiveEntries(DataReader& source, const FileLocation& targetDirectory,
                           std::uint64_t limit, WriteRoom& room,
                           ExtractedFileObserver* observer = nullptr);
// The same under the checks.
void ExtractArchiveEntries(DataReader& source, const FileLocation& targetDirectory,
                           const ArchiveExtractionChecks& checks, WriteRoom& room);
