#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/SectionReader.h"

// Reads a section head of a result archive (ResultArchiveReceiver.h) and returns its content
// length: FormatError unless the first 7 bytes are "PRFILE:", NoMoreData when the reader ends
// inside the 15 bytes.
std::uint64_t ReadSectionHeader(DataReader& reader);

// A DataReader over the content of the next section of an archive. Construction reads the section
// head (ReadSectionHeader's failures). Unlike a plain SectionReader, a section the inner reader
// cannot fill is an error, not a short report: once the inner reader ends with declared bytes
// left, HasData, AtEnd and ReadSome raise NoMoreData, so a report cut off by the end of the body is
// never taken as whole.
// SkipRest reads and discards what the caller left of the section, so that the inner reader stands
// at the next section (NoMoreData when the section is cut); the destructor does the same for a
// section left early, swallowing every failure, and skips nothing while an exception unwinds
// through it.
// Ownership: borrows the inner reader, which must outlive this one. Threads: one at a time.
class ResultArchiveSectionReader : public SectionReader {
 public:
  explicit ResultArchiveSectionReader(DataReader& inner);
  ~ResultArchiveSectionReader() override;
  ResultArchiveSectionReader(const ResultArchiveSectionReader&) = delete;
  ResultArchiveSectionReader& operator=(const ResultArchiveSectionReader&) = delete;

  bool AtEnd() override { return !HasData(); }
  bool HasData() override;
  void ReadSome(MutableByteRange& range) override;

  void SkipRest();

 private:
  // NoMoreData when declared bytes are left and the inner reader has none.
  void CheckNotCut();

  DataReader* inner_;
  int uncaughtAtStart_;
};
