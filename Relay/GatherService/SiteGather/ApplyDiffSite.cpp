#include "Relay/GatherService/SiteGather/ApplyDiffSite.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/GatherService/SiteGather/InterruptibleReader.h"
#include "Relay/GatherService/SiteGather/LinkOrCopyFile.h"
#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/DataTee2.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/SectionReader.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileReader.h"
#include "Shared/Portable/Vantreel/Formats/DifferenceExpander.h"
#include "Shared/Portable/Vantreel/Formats/DifferenceMaker.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "Shared/Portable/Vantreel/Time/ParseTime.h"

namespace {

constexpr std::uint32_t kMaxDifferenceOperand = 2147483647;
constexpr std::size_t kDifferenceBlockBytes = 1024;
constexpr std::size_t kWholeFileBlockBytes = 32768;
constexpr UText<UTF8> kDifferencePrefix = "__dif_";

// The list's entries by the file name each lands on in a version folder, byte for byte; the first
// entry of a name wins. Entries with a directory path land below the folder and match no entry
// name, which is always one file name; nor does a name the relay reserves for its own files.
using EntryIndex = std::unordered_map<std::string_view, const FileListEntry*>;

EntryIndex IndexByFileName(const STDFileList& list) {
  EntryIndex index;
  index.reserve(list.Entries().size());
  for (const FileListEntry& entry : list.Entries()) {
    if (entry.directoryPath.IsEmpty() && !entry.fileName.IsEmpty() &&
        !IsReservedVersionFileName(entry.fileName.Text())) {
      index.emplace(entry.fileName.Text().View(), &entry);
    }
  }
  return index;
}

// The entry's path below a version folder: its directory path (which ends in "/") and its name.
CopiedUString<UTF8> EntryRelativePath(const FileListEntry& entry) {
  return ConcatenateText(entry.directoryPath.Text(), entry.fileName.Text());
}

// Reads and drops what is left of the entry, so that the next header is read where it begins.
void SkipRest(SectionReader& content, char* buffer) {
  while (content.Remaining() != 0) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(content.Remaining(), kWholeFileBlockBytes));
    content.ReadExactly(buffer, buffer + piece);
  }
}

struct EntryHeader {
  CopiedUString<UTF8> name;
  std::uint32_t size = 0;
};

// Reads one entry header; nothing when it is the end mark.
std::optional<EntryHeader> ReadEntryHeader(DataReader& entries) {
  char name[255];
  char timeText[255];
  if (ReadByte(entries) != '_') {
    throw FormatError();
  }
  const std::uint8_t nameLength = ReadByte(entries);
  if (nameLength == 0) {
    return std::nullopt;
  }
  entries.ReadExactly(name, name + nameLength);
  const std::uint8_t timeLength = ReadByte(entries);
  if (timeLength == 0) {
    throw FormatError();
  }
  entries.ReadExactly(timeText, timeText + timeLength);
  // The entry's own time is not used (the list's is), but an archive whose times do not read is
  // not one the parent wrote.
  ParseTime(UText<UTF8>(timeText, timeText + timeLength));
  EntryHeader header;
  header.size = ReadUInt32(entries);
  header.name = CopiedUString<UTF8>(ArchiveEntryPathTail(UText<UTF8>(name, name + nameLength)));
  return header;
}

// Writes one listed entry's content to its target, hashed with the expected hash's digest, and
// keeps it or deletes it. A file at the target (an earlier difference's, perhaps linked to another
// version's) is removed first, so its content is never rewritten. Any failure leaves the target
// for the caller to delete.
void ApplyEntry(SectionReader& content, bool difference, const FileLocation& oldFolder,
                const FileName& fileName, const FileLocation& target, const FileListEntry& entry,
                const OpenSSLHashValue& expected, char* buffer, WriteRoom& room) {
  OpenSSLHashReceiver hash(expected.AlgorithmNID());
  if (FileItem().Find(target)) {
    RemoveItemChecked(target);
  }
  WindowsPlatform::FileWritingPath file(target,
                                        WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
  FileDataSink sink(room);
  sink.SetTarget(file, 0);
  if (difference) {
    WindowsPlatform::FileReadingPath basePath(oldFolder.Child(fileName), false);
    FileReader base(basePath, 0);
    ApplyDifferenceStream(content.Remaining(), base, content, sink, hash);
    basePath.Close();
  } else {
    DataTee2 tee(sink, hash);
    tee.Begin();
    while (content.Remaining() != 0) {
      const std::size_t piece = static_cast<std::size_t>(
          std::min<std::uint64_t>(content.Remaining(), kWholeFileBlockBytes));
      content.ReadExactly(buffer, buffer + piece);
      tee.Write(buffer, buffer + piece);
    }
    tee.End();
  }
  file.Close();

  if (hash.HashValue() == expected) {
    FileItem(target).SetLastWriteTime(TruncateToEvenSecond(entry.modified));
  } else {
    RemoveItemChecked(target);
  }
}

}  // namespace

UText<UTF8> ArchiveEntryPathTail(UText<UTF8> name) {
  std::string_view view = name.View();
  if (!view.empty() && view.back() == '\0') {
    view.remove_suffix(1);
  }
  const std::size_t separator = view.find_first_of("/\\");
  if (separator != std::string_view::npos) {
    view.remove_prefix(separator + 1);
  }
  return UText<UTF8>(view);
}

void ApplyDifferenceStream(std::uint64_t length, FileReader& base, DataReader& stream,
                           DataReceiver& sink, DataReceiver& hash) {
  DataTee2 tee(sink, hash);
  DifferenceExpander expander(base, tee);
  DifferenceMaker maker(expander, kMaxDifferenceOperand);
  SectionReader section(stream, length);
  char block[kDifferenceBlockBytes];
  try {
    maker.Begin();
    while (section.Remaining() != 0) {
      const std::size_t piece = static_cast<std::size_t>(
          std::min<std::uint64_t>(section.Remaining(), kDifferenceBlockBytes));
      section.ReadExactly(block, block + piece);
      maker.Write(block, block + piece);
    }
    maker.End();
  } catch (const IllFormedDifferenceData&) {
    throw FormatError();
  }
}

void ApplyDiffSite(const FileLocation& diffSite, const FileLocation& oldFolder,
                   const FileLocation& newFolder, const STDFileList& list, std::uint64_t byteLimit,
                   Interruptor& interruptor, WriteRoom& room) {
  ApplyDiffSiteArchive(diffSite, oldFolder, newFolder, list, byteLimit, interruptor, room);
  CopyUnchangedFiles(oldFolder, newFolder, list, interruptor, room);
}

void ApplyDiffSiteArchive(const FileLocation& diffSite, const FileLocation& oldFolder,
                          const FileLocation& newFolder, const STDFileList& list,
                          std::uint64_t byteLimit, Interruptor& interruptor, WriteRoom& room) {
  WindowsPlatform::FileReadingPath file(diffSite, false);
  CompressedFileReader archive;
  archive.SetByteLimit(byteLimit);
  archive.Open(file);
  InterruptibleReader entries(archive, interruptor);
  const DigestAlgorithmList allowed = AuthorizedDigestAlgorithms::Instance().AllowedAlgorithms();
  const EntryIndex index = IndexByFileName(list);
  const std::unique_ptr<char[]> buffer(new char[kWholeFileBlockBytes]);

  while (std::optional<EntryHeader> header = ReadEntryHeader(entries)) {
    UText<UTF8> name = header->name.Text();
    const bool difference =
        name.Length() >= kDifferencePrefix.Length() && TextStartsWithIgnoringCase(name, kDifferencePrefix);
    if (difference) {
      name = UText<UTF8>(name.View().substr(kDifferencePrefix.Length()));
    }
    SectionReader content(entries, header->size);
    FileLocation target;
    try {
      // Only a file the list names, with a hash to check it by, is ever written. Any other entry (a
      // name that is no single file name, an unlisted one, "__sdirlist", the difference archive's
      // own name) has no target: only its content is passed over.
      const FileName fileName = MakeFileName(name);
      const auto found = fileName.IsEmpty() ? index.end() : index.find(fileName.Text().View());
      const OpenSSLHashValue* const expected =
          found == index.end() ? nullptr : SelectPreferredHash(allowed, found->second->digests);
      if (expected != nullptr) {
        target = newFolder.Child(fileName);
        ApplyEntry(content, difference, oldFolder, fileName, target, *found->second, *expected,
                   buffer.get(), room);
      }
    } catch (const StopRequest&) {
      if (!target.IsEmpty()) {
        RemoveQuietly(target);
      }
      throw;
    } catch (const GatherAnswerTooLarge&) {
      // The volume has no room left for the parent's bytes: nothing further is written.
      if (!target.IsEmpty()) {
        RemoveQuietly(target);
      }
      throw;
    } catch (const std::exception&) {
      // One file is lost; the entry's remaining bytes are skipped below, and a stream that cannot
      // be read on fails there.
      if (!target.IsEmpty()) {
        RemoveQuietly(target);
      }
    }
    SkipRest(content, buffer.get());
  }
  file.Close();
}

void CopyUnchangedFiles(const FileLocation& oldFolder, const FileLocation& newFolder,
                        const STDFileList& list, Interruptor& interruptor, WriteRoom& room) {
  for (const FileListEntry& entry : list.Entries()) {
    interruptor.CheckForStop();
    const CopiedUString<UTF8> relative = EntryRelativePath(entry);
    const FileLocation oldPath = AppendRelativePath(oldFolder, relative.Text());
    const FileLocation newPath = AppendRelativePath(newFolder, relative.Text());
    FileItem old;
    const bool reserved =
        entry.directoryPath.IsEmpty() && IsReservedVersionFileName(entry.fileName.Text());
    if (oldPath == oldFolder || reserved || !old.Find(oldPath) || old.IsDirectory() ||
        old.Size() != entry.size || newPath.Exists()) {
      continue;
    }
    LinkOrCopyFile(oldPath, newPath, TruncateToEvenSecond(entry.modified), room);
  }
}
