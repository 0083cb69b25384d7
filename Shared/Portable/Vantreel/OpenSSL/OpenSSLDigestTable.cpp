/*
 * Pairs each NID with the libcrypto function that yields its digest and registers that digest on
 * demand. The free functions all end in the table's DigestForNID, reached through Instance, so
 * each lookup passes the start-up check first. A digest's row in kDigests is also its index in
 * registered_, which ties the two arrays together.
 */
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"

#include <openssl/evp.h>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"

namespace {

struct Digest {
  std::int32_t nid;
  const EVP_MD* (*libcryptoDigest)();
};

constexpr Digest kDigests[] = {
    {kMD5NID, EVP_md5},       {kSHA1NID, EVP_sha1},     {kSHA224NID, EVP_sha224},
    {kSHA256NID, EVP_sha256}, {kSHA384NID, EVP_sha384}, {kSHA512NID, EVP_sha512},
};
// registered_ in the header has the same fixed size of 6 and is indexed by the same i, so a new
// row needs both numbers raised.
static_assert(std::size(kDigests) == 6);

}  // namespace

OpenSSLDigestTable& OpenSSLDigestTable::Instance() {
  // Runs on every call and ahead of the static, so a call before start-up throws without
  // constructing the table.
  RequireOpenSSLInitialized();
  static OpenSSLDigestTable table;
  return table;
}

const EVP_MD* OpenSSLDigestTable::DigestForNID(std::int32_t nid) {
  for (std::size_t i = 0; i < std::size(kDigests); ++i) {
    if (kDigests[i].nid != nid) {
      continue;
    }
    // Held from the null test to the store, so two threads that ask for an unregistered digest
    // together register it once.
    const std::lock_guard<std::mutex> hold(lock_);
    if (registered_[i] == nullptr) {
      const EVP_MD* digest = kDigests[i].libcryptoDigest();
      if (EVP_add_digest(digest) == 0) {
        throw EVP_add_digest_Failed();
      }
      registered_[i] = digest;
    }
    return registered_[i];
  }
  return nullptr;
}

const EVP_MD* DigestForNID(std::int32_t nid) {
  return OpenSSLDigestTable::Instance().DigestForNID(nid);
}

const EVP_MD* DigestForName(UText<UTF8> name) { return DigestForNID(DigestNIDFromName(name)); }

const EVP_MD* SHA1Digest() { return DigestForNID(kSHA1NID); }

const EVP_MD* SHA256Digest() { return DigestForNID(kSHA256NID); }
