/*
 * Turns named files and directories into a sequential archive on one output, which the constructor
 * picks as the compressing container or the bare sink. AddItem leads to AddDirectory or BeginFile,
 * and both build their entry through WriteEntryHeader. Headers go straight to the output, while
 * file content passes through the appender. Finish has to come last, after the content of the last
 * entry is complete.
 */
#include "Shared/Portable/Vantreel/Formats/ArchiveWriter.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"

namespace {

constexpr std::size_t kMaxNameLengthField = 255;

}  // namespace

ArchiveWriter::ArchiveWriter(WindowsPlatform::FileWritingPath& file, bool bare,
                             bool allowEightByteSizes, WriteRoom& room, FileObserver* observer)
    : sink_(room),
      sizeLimit_(allowEightByteSizes ? std::numeric_limits<std::uint64_t>::max()
                                     : std::numeric_limits<std::uint32_t>::max()),
      observer_(observer) {
  if (bare) {
    sink_.SetTarget(file, 0);
    output_ = &sink_;
  } else {
    container_.AttachFile(file, 0, room);
    output_ = &container_;
  }
  // The appender wraps whichever output was chosen, so this has to follow the choice.
  appender_.SetTarget(*output_);
  output_->Begin();
}

void ArchiveWriter::AddItem(const FileLocation& source, UText<UTF8> name, Time time) {
  const FileItem item(source);
  if (item.IsDirectory()) {
    AddDirectory(name, time);
    return;
  }
  const std::uint64_t size = item.Size();
  DataReceiver& content = BeginFile(name, time, size);
  if (observer_ != nullptr) {
    observer_->FileLookedUp(source);
  }
  SendFileRangeToReceiver(source, content, 0, size);
}

void ArchiveWriter::AddDirectory(UText<UTF8> name, Time time) {
  if (name.IsEmpty()) {
    // Checked before the slash is added, since "/" alone would pass the length check.
    throw ArchiveWriterError();
  }
  WriteEntryHeader(ConcatenateText(name, "/"), time, 0);
}

DataReceiver& ArchiveWriter::BeginFile(UText<UTF8> name, Time time, std::uint64_t size) {
  if (size >= sizeLimit_) {
    throw ArchiveWriterFileTooBigError();
  }
  if (name.IsEmpty()) {
    throw ArchiveWriterError();
  }
  WriteEntryHeader(name, time, size);
  return appender_;
}

void ArchiveWriter::WriteEntryHeader(UText<UTF8> name, Time time, std::uint64_t size) {
  const bool utf8 = std::any_of(name.begin(), name.end(),
                                [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  // The stored field is length + 1 in one byte: 254 gives 255 and fits. A directory's slash counts
  // too, so its own name can have 253 bytes.
  if (name.Length() + 1 > kMaxNameLengthField) {
    throw ArchiveWriterError();
  }
  const ConstData<31> date = FormatInternetDate(time, UTCOffset());
  // Size 4294967295 still takes the 4-byte form; 4294967296 shifts to 1 and takes the 8-byte form.
  const bool eightByteSize = (size >> 32) != 0;

  // '2', size form, name length, name (254), zero, time length, time (31), size (8).
  char header[3 + 254 + 2 + 31 + 8];
  char* out = header;
  if (utf8) {
    *out++ = '2';
  }
  *out++ = eightByteSize ? '1' : '_';
  *out++ = static_cast<char>(name.Length() + 1);
  out = std::copy(name.begin(), name.end(), out);
  *out++ = '\0';
  *out++ = static_cast<char>(date.Length());
  out = std::copy(date.Text().begin(), date.Text().end(), out);
  const MutableByteRange room(out, header + sizeof header);
  out = eightByteSize ? WriteLittleEndian64(room, size).position
                      : WriteLittleEndian32(room, static_cast<std::uint32_t>(size)).position;
  output_->Write(header, out);
}

void ArchiveWriter::Finish() {
  // An entry's length byte is at least 1, so the zero here cannot be mistaken for an entry.
  const char endMarker[2] = {'_', '\0'};
  output_->Write(endMarker, endMarker + sizeof endMarker);
  output_->End();
}
