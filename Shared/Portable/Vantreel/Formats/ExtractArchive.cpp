/*
 * Turns an entry stream into files and directories under a target. The first bytes choose the
 * reader, a decompressing container or the bare stream behind a byte counter, so that one entry
 * loop serves both. That loop parses a header, turns the name into a location, asks the selector
 * how much to make, and then reads past the content, makes a directory or writes a file. Each path
 * must consume exactly the entry's size, because the next header starts right after it.
 */
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/DataTee2.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/PushBackDataReader.h"
#include "Shared/Portable/Vantreel/Data/SectionReader.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileReader.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/Text/TextConversion.h"
#include "Shared/Portable/Vantreel/Time/ParseTime.h"

namespace {

// A bare stream under a limit: counts the bytes read through it and refuses a read that starts
// with more than the limit counted (0 = no limit).
class ByteLimitedReader : public DataReader {
 public:
  ByteLimitedReader(DataReader& inner, std::uint64_t limit) noexcept
      : inner_(&inner), limit_(limit) {}

  void Rewind() override {
    inner_->Rewind();
    count_ = 0;
  }
  bool AtEnd() override { return inner_->AtEnd(); }
  bool HasData() override { return inner_->HasData(); }
  void ReadSome(MutableByteRange& range) override {
    // The count is tested before the read, not after: with a limit of 100 and reads of 40 bytes,
    // the counts 40, 80 and 120 pass and the fourth read is refused.
    if (limit_ != 0 && count_ > limit_) {
      throw UntrustedByteLimitExceeded();
    }
    // The inner reader advances the range's position, so the difference is what it really gave,
    // which may be less than the room offered.
    char* const start = range.position;
    inner_->ReadSome(range);
    count_ += static_cast<std::uint64_t>(range.position - start);
  }

 private:
  DataReader* inner_;
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
};

// The bytes of a file entry are written in blocks of up to this many: the stream gives them in
// far smaller reads.
constexpr std::size_t kExtractBlockBytes = 262144;

// Reads the next `size` bytes of the entry stream and drops them.
void ReadPast(DataReader& entries, std::uint64_t size, char* buffer) {
  // The section ends after `size` bytes, so the next header stays unread even when the block
  // offers more room.
  SectionReader section(entries, size);
  while (section.HasData()) {
    MutableByteRange block(buffer, buffer + kExtractBlockBytes);
    section.ReadSome(block);
  }
  // HasData also turns false when the stream itself ends early, so only a remainder of 0 shows
  // that the entry was complete.
  if (section.Remaining() != 0) {
    throw NoMoreData();
  }
}

// Writes the first `made` of the next `size` bytes of the entry stream into a new file at
// `location` (inside `target`, or the target itself for an empty name), reads past the rest and
// sets the file's time. `buffer` holds kExtractBlockBytes.
void ExtractFile(DataReader& entries, const FileLocation& target, const FileLocation& location,
                 std::uint64_t size, std::uint64_t made, UText<UTF8> timeText, char* buffer,
                 ExtractedFileObserver* observer, WriteRoom& room) {
  if (!(location == target)) {
    CreateDirectoryChain(location.Parent());
  }
  WindowsPlatform::FileWritingPath file(location,
                                        WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
  FileDataSink fileSink(room, true);
  fileSink.SetTarget(file, 0);
  // The observer is told `made`, the bytes the file really gets, not the entry's size.
  DataReceiver* const also = observer == nullptr ? nullptr : observer->FileOpened(file, made);
  DataTee2 tee;
  if (also != nullptr) {
    tee.Attach(fileSink, *also);
  }
  DataReceiver& sink = also != nullptr ? static_cast<DataReceiver&>(tee) : fileSink;
  SectionReader section(entries, made);
  sink.Begin();
  while (section.HasData()) {
    MutableByteRange block(buffer, buffer + kExtractBlockBytes);
    // Fills the block from several small reads before writing: 300,000 bytes reach the sink as
    // 262,144 and then 37,856.
    while (!block.IsFull() && section.HasData()) {
      section.ReadSome(block);
    }
    sink.Write(buffer, block.position);
  }
  if (section.Remaining() != 0) {
    throw NoMoreData();
  }
  sink.End();
  if (observer != nullptr) {
    observer->FileWritten(file);
  }
  file.Close();
  // With a size of 1,000 and `made` 300, the other 700 bytes are dropped here. The caller caps
  // `made` at `size`; otherwise the subtraction would wrap.
  ReadPast(entries, size - made, buffer);
  try {
    FileItem item(location);
    item.SetLastWriteTime(TruncateToEvenSecond(static_cast<Time>(ParseTime(timeText))));
  } catch (const std::exception&) {
    // The entry's time is a courtesy: a file whose time cannot be read or set keeps the time of
    // its extraction.
  }
}

// Extracts the entries up to the end marker, under the selector's choice and bound when given.
void ExtractEntries(DataReader& entries, const FileLocation& target,
                    const ArchiveExtractionChecks& checks, WriteRoom& room) {
  ArchiveEntrySelector* const selector = checks.selector;
  const std::unique_ptr<char[]> buffer(new char[kExtractBlockBytes]);
  const std::uint64_t maxEntries =
      selector == nullptr ? ArchiveEntrySelector::kAnyNumber : selector->StartExtraction(target);
  std::uint64_t count = 0;
  char name[255];
  char timeText[255];
  for (;;) {
    // A '2' only marks the name as UTF-8 and is followed by the real form byte, so '2' then '1'
    // means a UTF-8 name and an 8-byte size. The end marker carries a form byte too, checked
    // before its zero length.
    std::uint8_t form = ReadByte(entries);
    const bool utf8 = form == '2';
    if (utf8) {
      form = ReadByte(entries);
    }
    if (form != '_' && form != '1') {
      throw FormatError();
    }
    const std::uint8_t nameLength = ReadByte(entries);
    if (nameLength == 0) {
      return;
    }
    entries.ReadExactly(name, name + nameLength);
    // One trailing NUL is not part of the name: length 6 holding "a.txt" and a NUL gives 5 bytes.
    // The length is not 0 here, so the index is valid.
    const std::size_t nameBytes = name[nameLength - 1] == '\0' ? nameLength - 1u : nameLength;
    const std::uint8_t timeLength = ReadByte(entries);
    if (timeLength == 0) {
      throw FormatError();
    }
    entries.ReadExactly(timeText, timeText + timeLength);
    const std::uint64_t size = form == '1' ? ReadUInt64(entries) : ReadUInt32(entries);
    // Entries that are later read past count too. With a bound of 2, the third header makes the
    // count 3 and throws before its location is formed.
    if (maxEntries != ArchiveEntrySelector::kAnyNumber && ++count > maxEntries) {
      throw TooManyArchiveEntries();
    }

    const UText<UTF8> stored(name, name + nameBytes);
    CopiedUString<UTF8> text = utf8 ? CopiedUString<UTF8>(stored) : SystemCodePageToUTF8(stored);
    // Replaced only after the conversion, since in some double-byte code pages the byte of '\' can
    // be the second half of a character.
    std::replace(text.begin(), text.end(), '\\', '/');
    const FileLocation location = AppendRelativePath(target, text);
    const bool directory = !text.IsEmpty() && text.end()[-1] == '/';
    if (directory && size != 0) {
      throw FormatError();
    }
    const std::uint64_t made =
        selector == nullptr ? size : selector->BytesToMake(location, directory, size);
    if (made == ArchiveEntrySelector::kReadPast) {
      ReadPast(entries, size, buffer.get());
    } else if (directory) {
      if (nameLength != 1) {
        CreateDirectoryChain(location);
      }
    } else {
      ExtractFile(entries, target, location, size, std::min(made, size),
                  UText<UTF8>(timeText, timeText + timeLength), buffer.get(), checks.observer,
                  room);
    }
  }
}

}  // namespace

void ExtractArchive(const FileLocation& archive, const FileLocation& targetDirectory,
                    std::uint64_t limit, WriteRoom& room) {
  WindowsPlatform::FileReadingPath file(archive, false);
  FileReader reader(file, 0);
  ExtractArchiveEntries(reader, targetDirectory, limit, room);
  file.Close();
}

void ExtractArchiveEntries(DataReader& source, const FileLocation& targetDirectory,
                           std::uint64_t limit, WriteRoom& room, ExtractedFileObserver* observer) {
  ArchiveExtractionChecks checks;
  checks.limit = limit;
  checks.observer = observer;
  ExtractArchiveEntries(source, targetDirectory, checks, room);
}

void ExtractArchiveEntries(DataReader& source, const FileLocation& targetDirectory,
                           const ArchiveExtractionChecks& checks, WriteRoom& room) {
  PushBackDataReader pushBack(source);
  char tag[kContainerTagBytes];
  pushBack.ReadExactly(tag, tag + kContainerTagBytes);
  // The tag is given back because either reader needs the stream from its first byte.
  pushBack.PushBack(tag, tag + kContainerTagBytes);
  bool bytesAfter = false;
  if (std::memcmp(tag, kCompressedContainerTag, kContainerTagBytes) == 0) {
    CompressedFileReader container;
    container.SetByteLimit(checks.limit);
    container.Open(pushBack);
    ExtractEntries(container, targetDirectory, checks, room);
    // AtEnd is asked only under endsStream, since it may wait on a stream that stays open; bytes
    // behind the zlib stream are looked for only once the content is at its end.
    bytesAfter = checks.endsStream && (!container.AtEnd() || container.HasBytesAfterStream());
  } else {
    ByteLimitedReader bare(pushBack, checks.limit);
    ExtractEntries(bare, targetDirectory, checks, room);
    bytesAfter = checks.endsStream && !bare.AtEnd();
  }
  if (bytesAfter) {
    throw BytesAfterArchiveEnd();
  }
}
