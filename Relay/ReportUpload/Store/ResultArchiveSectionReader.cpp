/*
 * Reads an archive one section at a time: the constructor consumes the head and takes its length
 * as the limit for the content reads that follow. Each look or read first checks that the inner
 * reader has not ended early.
 */
#include "Relay/ReportUpload/Store/ResultArchiveSectionReader.h"

#include <algorithm>
#include <exception>

#include "Relay/ReportUpload/Store/ResultArchiveReceiver.h"
#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"

std::uint64_t ReadSectionHeader(DataReader& reader) {
  char head[ResultArchiveReceiver::kSectionHeadBytes];
  constexpr std::size_t kTagBytes = sizeof ResultArchiveReceiver::kSectionTag;
  reader.ReadExactly(head, head + kTagBytes);
  // The tag is checked before the length is read, so a wrong tag raises after 7 bytes, even if
  // fewer than 15 are there.
  if (!std::equal(head, head + kTagBytes, ResultArchiveReceiver::kSectionTag)) {
    throw FormatError();
  }
  reader.ReadExactly(head + kTagBytes, head + sizeof head);
  std::uint64_t length = 0;
  ReadBigEndian64(ConstByteRange(head + kTagBytes, head + sizeof head), length);
  return length;
}

ResultArchiveSectionReader::ResultArchiveSectionReader(DataReader& inner)
    : SectionReader(inner, ReadSectionHeader(inner)),
      inner_(&inner),
      uncaughtAtStart_(std::uncaught_exceptions()) {}

ResultArchiveSectionReader::~ResultArchiveSectionReader() {
  // Comparing with the count at construction, not with zero, lets a reader made and finished
  // during some other unwinding still skip its rest.
  if (std::uncaught_exceptions() > uncaughtAtStart_) {
    return;  // the request fails anyway; reading on would only delay it
  }
  try {
    SkipRest();
  } catch (...) {  // a destructor never throws; SkipRest is the checked form
  }
}

void ResultArchiveSectionReader::CheckNotCut() {
  // The inner reader is asked only while declared bytes remain, so a complete last section may end
  // exactly where the archive does.
  if (Remaining() != 0 && inner_->AtEnd()) {
    throw NoMoreData();
  }
}

bool ResultArchiveSectionReader::HasData() {
  CheckNotCut();
  return Remaining() != 0;
}

void ResultArchiveSectionReader::ReadSome(MutableByteRange& range) {
  CheckNotCut();
  SectionReader::ReadSome(range);
}

void ResultArchiveSectionReader::SkipRest() {
  char buffer[4096];
  while (HasData()) {
    MutableByteRange range(buffer, buffer + sizeof buffer);
    ReadSome(range);
  }
}
