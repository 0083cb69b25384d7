#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataAppender.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// Writes the relay's archive of named files and directories: a sequence of entries closed by the
// end marker 5F 00, either inside a "##SC001" container or bare. An entry, numbers little-endian:
//   '2'                 only when the name holds a byte of 0x80 or above (the name is UTF-8)
//   '_' or '1'          a 4-byte size follows, or an 8-byte one (used for sizes of 2^32 and more)
//   name length + 1     one byte; a name has 1 to 254 bytes ('/' separates components, a
//                       directory's name ends with '/')
//   name, a zero byte
//   time length, time   the entry's time as an internet date in UTC ("... +0000")
//   size                4 or 8 bytes; 0 for a directory
//   content             size bytes
// The relay's own archives use the container without 8-byte sizes, so a file of 2^32 - 1 bytes or
// more cannot be archived.
// Failures: ArchiveWriterError and ArchiveWriterFileTooBigError (Errors.h) before anything of the
// entry is written; the file errors of the source and the target. After a failure the archive is
// incomplete; the caller discards its file.
// Ownership: the open file is borrowed and must stay open until Finish returned; the caller closes
// it. Threads: one thread at a time.
class ArchiveWriter {
 public:
  // Told by AddItem of each file between its lookup and the copy of its bytes, on the writer's
  // thread: tests change the file there. What it raises leaves AddItem after the entry's header.
  class FileObserver {
   public:
    virtual ~FileObserver() = default;
    virtual void FileLookedUp(const FileLocation& source) = 0;
  };

  // Container mode attaches a CompressedFileWriter to the file at offset 0, bare mode a flushing
  // FileDataSink; the chosen output is begun at once (the container writes its header). Every
  // block written to the file is asked of the room first (its refusal raises; the archive is then
  // incomplete). The room and the observer, when given, are borrowed and must outlive the writer.
  ArchiveWriter(WindowsPlatform::FileWritingPath& file, bool bare, bool allowEightByteSizes,
                WriteRoom& room, FileObserver* observer = nullptr);
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Looks the source up (FileItemError when it is missing). A directory becomes AddDirectory; a
  // file gets BeginFile with the size the lookup found, and exactly that many bytes of the file
  // follow, so the entry stays well formed when the file changes meanwhile: bytes it gained are
  // left out, and a file that shrank raises FileReadingLoopEndOfFileError.
  void AddItem(const FileLocation& source, UText<UTF8> name, Time time);
  // An entry named name + "/" with size 0. An empty name raises ArchiveWriterError.
  void AddDirectory(UText<UTF8> name, Time time);
  // Writes a file entry's header and returns the receiver into which the caller writes exactly
  // `size` bytes (its Begin and End do nothing). A size not below the limit (2^32 - 1 without
  // 8-byte sizes, 2^64 - 1 with them) raises ArchiveWriterFileTooBigError, then an empty name
  // ArchiveWriterError. The receiver is valid until the next call on the writer.
  DataReceiver& BeginFile(UText<UTF8> name, Time time, std::uint64_t size);
  // Writes one entry header. A name of more than 254 bytes raises ArchiveWriterError; a time
  // whose text needs more than 31 bytes (after the year 9999) raises ConstDataCapacityExceeded.
  void WriteEntryHeader(UText<UTF8> name, Time time, std::uint64_t size);
  // Writes the end marker and ends the output: the container flushes the compressor, patches its
  // checksum and flushes the file; the bare sink flushes the file.
  void Finish();

 private:
  CompressedFileWriter container_;
  FileDataSink sink_;
  std::uint64_t sizeLimit_;
  DataAppender appender_;
  DataReceiver* output_;
  FileObserver* observer_;
};
