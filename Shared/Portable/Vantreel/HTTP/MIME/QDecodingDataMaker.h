#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/HexEscape.h"

// Decodes the Q encoding of encoded words (RFC 2047) into a DataReceiver: "_" becomes a space, "="
// and two hexadecimal digits the byte of that value (also when cut between writes), any other "="
// stays as written; every other byte passes. End writes a held "=" or "=X" as it stands before the
// target's End. May be begun again after End.
// Ownership: the target is borrowed and set before Begin. Threads: one at a time.
class QDecodingDataMaker : public DataReceiver {
 public:
  QDecodingDataMaker() noexcept = default;
  explicit QDecodingDataMaker(DataReceiver& target) noexcept : target_(&target) {}
  void SetTarget(DataReceiver& target) noexcept { target_ = &target; }

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  void Put(char byte);
  void Flush();

  DataReceiver* target_ = nullptr;
  HexEscape escape_;
  char output_[256];
  std::size_t outputLength_ = 0;
};
