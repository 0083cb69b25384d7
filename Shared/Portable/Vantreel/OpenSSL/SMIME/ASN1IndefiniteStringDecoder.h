#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReader.h"

// Reads the content of an ASN.1 constructed string of indefinite length (after its A0 80) from a
// raw reader: OCTET STRING chunks (04 and a definite length of at most 4 bytes) until the 00 00
// that ends it, each read returning bytes of the current chunk only; empty chunks are passed over.
// Another tag, an indefinite or longer length, or 00 followed by anything but 00 raise
// FormatError; a raw stream that ends early, also inside a chunk, raises NoMoreData. Holds only the count left in
// the current chunk. Cannot rewind (RequirementFailure).
// Ownership: borrows the raw reader, which must outlive it. Threads: the reader's.
class ASN1IndefiniteStringDecoder : public DataReader {
 public:
  explicit ASN1IndefiniteStringDecoder(DataReader& raw) noexcept : raw_(&raw) {}

  void Rewind() override;
  // Reads chunk headers until a chunk with bytes or the end.
  bool AtEnd() override;
  void ReadSome(MutableByteRange& range) override;

 private:
  DataReader* raw_;
  std::uint32_t remaining_ = 0;
  bool ended_ = false;
};
