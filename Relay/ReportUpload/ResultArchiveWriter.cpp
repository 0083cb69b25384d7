/*
 * Writes archive sections, each a head of tag and content length followed by the content, for
 * files and for texts.
 */
#include "Relay/ReportUpload/ResultArchiveWriter.h"

#include <algorithm>
#include <iterator>

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"

// The length goes out before the content, so the caller must know it and then send exactly that
// many bytes. The returned receiver is one shared member, so a section must be finished before the
// next begins.
DataReceiver& ResultArchiveWriter::BeginSection(std::uint64_t contentLength) {
  char head[kSectionHeadBytes];
  std::copy(std::begin(kSectionTag), std::end(kSectionTag), head);
  WriteBigEndian64(MutableByteRange(head + sizeof kSectionTag, head + sizeof head), contentLength);
  output_->Write(head, head + sizeof head);
  section_.SetTarget(*output_);
  return section_;
}

void AddFileSection(ResultArchiveReceiver& archive, const FileLocation& file) {
  // The size is read once and used for both the head and the range, so a file that grows meanwhile
  // still matches its head.
  const std::uint64_t size = FileItem(file).Size();
  SendFileRangeToReceiver(file, archive.BeginSection(size), 0, size);
}

void AddTextSection(ResultArchiveReceiver& archive, UText<UTF8> text) {
  DataReceiver& section = archive.BeginSection(text.Length());
  section.Begin();
  section.Write(text.begin(), text.end());
  section.End();
}
