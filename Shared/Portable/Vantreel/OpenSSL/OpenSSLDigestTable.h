#pragma once
#include <array>
#include <cstdint>
#include <mutex>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The libcrypto digests of the six algorithms (HashAlgorithmNames.h), each registered with
// EVP_add_digest on its first use and kept for the life of the process. In FIPS mode md5 is handed
// out like the others and fails at its first use with libcrypto's error.
// Threads: any thread; registration is serialised by the table's lock.
class OpenSSLDigestTable {
 public:
  // The process-wide table, made on first use. Raises OpenSSLNotInitialized before start-up.
  static OpenSSLDigestTable& Instance();

  // The registered digest of the NID, or null for an NID outside the six. A failed registration
  // raises EVP_add_digest_Failed and is tried again at the next use.
  const EVP_MD* DigestForNID(std::int32_t nid);

 private:
  OpenSSLDigestTable() = default;

  std::mutex lock_;
  // Guarded by lock_: the registered digests by the algorithm's place in the table.
  std::array<const EVP_MD*, 6> registered_{};
};

// OpenSSLDigestTable::Instance().DigestForNID.
const EVP_MD* DigestForNID(std::int32_t nid);
// DigestForNID of DigestNIDFromName(name): null for an unknown name.
const EVP_MD* DigestForName(UText<UTF8> name);
const EVP_MD* SHA1Digest();
const EVP_MD* SHA256Digest();
