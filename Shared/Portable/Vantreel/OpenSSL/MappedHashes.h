#pragma once
#include "Shared/Portable/Vantreel/Data/ClonePtr.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"

// The sha256 and sha1 digests that a download carries, either of which may be absent.
// Threads: a plain value.
struct MappedHashes {
  ClonePtr<OpenSSLHashValue> sha256;
  ClonePtr<OpenSSLHashValue> sha1;

  // Whether the member of the value's algorithm (sha256 or sha1) is present and equal to it; false
  // for any other algorithm.
  bool Matches(const OpenSSLHashValue& value) const;
  // The member of the value's algorithm; NoSuchMappedHash when it is absent or the algorithm is
  // neither sha256 nor sha1.
  const OpenSSLHashValue& Get(const OpenSSLHashValue& value) const;
  // Copies of the members; NoSuchMappedHash when absent.
  OpenSSLHashValue SHA1() const;
  OpenSSLHashValue SHA256() const;
};

// The file's sha256 and sha1. A known sha256 or sha1 value (present, with bytes) is taken as it is
// and only the other digest computed; with a known value of another algorithm both stay absent;
// without one both are computed in one pass. File errors pass through.
MappedHashes MakeSHA256AndSHA1Hashes(const FileLocation& file, const OpenSSLHashValue* known);
