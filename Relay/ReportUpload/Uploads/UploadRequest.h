#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// One chunk of a file upload as its request's query states it. The pairs of the query
// (ParseURLQuery) are applied in order, names compared ignoring ASCII case, others ignored:
//   "wwwname": the target name, one file-name component (FileName: "." or ".." raise
//     IllegalFileNameReserved, a reserved byte IllegalFileName; empty or above 256 bytes: none);
//   "sha1": the declared digest as SHA-1, unless a digest with bytes is already set;
//   "sha256": the declared digest as SHA-256, always (HashValueFromHex: InvalidHexDigit; more
//     than 64 bytes give an empty digest);
//   "range": "{start},{end},{total}"; "chunkrange": "{start},{end}"; "totalsize": total;
//   "tag": text; "protocolVersion": 32-bit.
// Numbers are ParseUInt64/ParseUInt32's (NotANumeral, NumeralTooLarge). A range without its commas
// raises UploadRequestError "invalid range specification (first comma not found)", "... (second
// comma not found)" or, for "chunkrange", "... (comma not found)"; after the last pair a start
// above the end raises "invalid range value (start > end)", and the end becomes exclusive (end as
// sent plus 1; without a range the chunk is the byte at 0). An end of 2^64 - 1 cannot be made
// exclusive and no total reaches it: "invalid range value (end > total)".
// Threads: a plain value.
struct UploadRequest {
  FileName targetName;
  OpenSSLHashValue digest;
  std::uint64_t start = 0;
  // Exclusive.
  std::uint64_t end = 0;
  std::uint64_t total = 0;
  CopiedUString<UTF8> tag;
  std::uint32_t protocolVersion = 0;

  // The declared digest in lower-case hexadecimal: the name of the upload's files. Empty when the
  // digest has no bytes.
  CopiedUString<UTF8> DigestKey() const { return digest.ToHex(); }
  // "no hash value specified" without a digest; "total size of file cannot be 0 (possibly invalid
  // or missing range value)" for a total of 0; "invalid range value (end > total)" for a chunk
  // that reaches beyond the total (a file never grows past what its sender declared).
  void Validate() const;
};

UploadRequest ParseUploadRequest(UText<UTF8> query);
