#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReader.h"

// A DataReader over the next "length" bytes of another reader: one section of an archive, one part
// of a body. It never reads beyond the section, and it ends when the section is used up or the
// inner reader ends, whichever comes first; ReadExactly over a section that the inner reader cannot
// fill raises NoMoreData.
// Ownership: borrows the inner reader, which must outlive this one. Threads: one at a time.
class SectionReader : public DataReader {
 public:
  SectionReader(DataReader& inner, std::uint64_t length) noexcept
      : inner_(&inner), length_(length), remaining_(length) {}

  // Rewinds the inner reader and restores the whole section length (the section then starts at
  // the inner reader's start).
  void Rewind() override;
  bool AtEnd() override { return remaining_ == 0 || inner_->AtEnd(); }
  // The inner reader's ReadSome on at most the remaining length of the section.
  void ReadSome(MutableByteRange& range) override;

  // Bytes of the section not yet read.
  std::uint64_t Remaining() const noexcept { return remaining_; }

 private:
  DataReader* inner_;
  std::uint64_t length_;
  std::uint64_t remaining_;
};
