#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// Writes a stream as the content of an ASN.1 constructed string of indefinite length, so that data
// of any size is encoded without knowing its length: Begin writes A0 80 (the [0] IMPLICIT
// encryptedContent of an enveloped structure); the bytes follow as OCTET STRING chunks of exactly
// 1024 bytes (04 82 04 00 ...) but the last, which holds 1 to 1024 bytes (length in DER definite
// form: 04 nn below 128, 04 81 nn below 256, else 04 82 hh ll); End writes 00 00. No chunk is
// empty: an empty stream gives A0 80 00 00. Holds at most one chunk. May be begun again.
// Ownership: borrows the output, which must outlive it. Threads: the writer's.
class ASN1IndefiniteStringEncoder : public DataReceiver {
 public:
  static constexpr std::size_t kChunkBytes = 1024;

  ASN1IndefiniteStringEncoder() noexcept = default;
  void SetOutput(DataReceiver& output) noexcept { output_ = &output; }

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  void WriteChunk();

  DataReceiver* output_ = nullptr;
  char chunk_[kChunkBytes];
  std::size_t filled_ = 0;
};
