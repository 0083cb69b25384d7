/*
 * Caps each read at what is left of the section and deducts only the bytes the inner reader
 * delivered.
 */
#include "Shared/Portable/Vantreel/Data/SectionReader.h"

void SectionReader::Rewind() {
  inner_->Rewind();
  remaining_ = length_;
}

void SectionReader::ReadSome(MutableByteRange& range) {
  // A shortened copy, so the caller's end stays unchanged.
  MutableByteRange limited = range;
  if (remaining_ < limited.Length()) {
    limited.end = limited.position + remaining_;
  }
  char* const before = limited.position;
  inner_->ReadSome(limited);
  remaining_ -= static_cast<std::uint64_t>(limited.position - before);
  range.position = limited.position;
}
