/*
 * Serializes a result archive as a run of sections, each a tag, a big-endian 64-bit length and
 * then the content. The two helpers work on any ResultArchiveReceiver: they learn the content's
 * size, pass it to BeginSection, and push the bytes through the receiver it returns. The length
 * goes out ahead of the content, so it cannot be corrected once streaming has begun.
 */
#include "Relay/ReportUpload/Store/ResultArchiveWriter.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileReadingLoop.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"

DataReceiver& ResultArchiveWriter::BeginSection(std::uint64_t contentLength) {
  // The length field starts at sizeof kSectionTag, so the tag array must hold no terminating null:
  // 7 bytes of "PRFILE:" and 8 of length.
  char head[kSectionHeadBytes];
  std::copy(std::begin(kSectionTag), std::end(kSectionTag), head);
  WriteBigEndian64(MutableByteRange(head + sizeof kSectionTag, head + sizeof head), contentLength);
  output_->Write(head, head + sizeof head);
  // One member serves every section, so sections must be written one after another, not
  // interleaved.
  section_.SetTarget(*output_);
  return section_;
}

void AddFileSection(ResultArchiveReceiver& archive, const FileLocation& file) {
  // Opened before the head is written, so that a file that vanishes meanwhile leaves the archive
  // untouched; the size is the open file's.
  WindowsPlatform::FileReadingPath path;
  try {
    path.Open(file, false);
  } catch (const FileNotFoundError&) {
    throw FileItemError(file, ENOENT);
  }
  const std::uint64_t size = path.OpenedSize();
  DataReceiver& section = archive.BeginSection(size);
  section.Begin();
  char buffer[4096];
  for (FileReadingLoop loop(buffer, buffer + sizeof buffer, path, 0, size); loop.HasMore();
       loop.Advance()) {
    section.Write(loop.Chunk().begin(), loop.Chunk().end());
  }
  path.Close();
  section.End();
}

void AddTextSection(ResultArchiveReceiver& archive, UText<UTF8> text) {
  DataReceiver& section = archive.BeginSection(text.Length());
  section.Begin();
  section.Write(text.begin(), text.end());
  section.End();
}
