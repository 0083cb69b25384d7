#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"

// Digests a byte stream with one algorithm: everything written between Begin and End. May be begun
// again; each Begin starts a new digest. Failures: Begin raises NewBIOFailed, or
// NewDigestBIOFailed for a receiver without a digest; Write BIOWriteFailed; End FlushBIOFailed.
// Ownership: the digest is libcrypto's (borrowed); the BIO chain is the receiver's. Threads: one
// thread at a time.
class OpenSSLHashReceiver : public DataReceiver {
 public:
  // The digest (from OpenSSLDigestTable.h), or null.
  explicit OpenSSLHashReceiver(const EVP_MD* digest) noexcept : digest_(digest) {}
  // DigestForNID of the NID: an NID outside the six gives a receiver that fails at Begin.
  explicit OpenSSLHashReceiver(std::int32_t nid);

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

  // The digest of what was written since Begin (after End), computed once and kept until the next
  // Begin, Write or End. BIOReadFailed before Begin; OpenSSLBadHashValueAlgorithm for a digest
  // outside the six.
  const OpenSSLHashValue& HashValue();
  // The libcrypto digest stage (a BIO chain whose first BIO is the digest BIO), for the PKCS#7
  // signature check, which reads the digest state from it; null before the first Begin.
  BIO* DigestStage() const noexcept { return chain_.Get(); }

 private:
  const EVP_MD* digest_;
  AutoBIO chain_;
  OpenSSLHashValue cached_;
};

// The digest of the whole file (its file errors pass through).
OpenSSLHashValue ComputeOpenSSLHash(const FileLocation& file, const EVP_MD* digest);
// The digest of the bytes.
OpenSSLHashValue HashBytes(const EVP_MD* digest, UText<UTF8> bytes);
// The HMAC of the bytes under the key with the digest (a value of the digest's algorithm); a
// failure raises HMAC_Failed.
OpenSSLHashValue HMACBytes(const EVP_MD* digest, UText<UTF8> key, UText<UTF8> bytes);
