/*
 * Hashes bytes by writing them through a libcrypto BIO chain, a digest BIO in front of a null
 * sink, and reading the digest back from the front. Begin builds the chain, Write feeds it, End
 * flushes it, and HashValue finishes the digest and caches the result. ComputeOpenSSLHash and
 * HashBytes run that sequence for a file and for memory, while HMACBytes bypasses the chain and
 * calls libcrypto's one-shot HMAC.
 */
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>

#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"

OpenSSLHashReceiver::OpenSSLHashReceiver(std::int32_t nid) : digest_(DigestForNID(nid)) {}

void OpenSSLHashReceiver::Begin() {
  AutoBIO chain = RequireObject<NewBIOFailed>(AutoBIO(BIO_new(BIO_f_md())));
  RequirePositive<NewDigestBIOFailed>(BIO_set_md(chain.Get(), digest_));
  // The old chain is dropped only once the new digest BIO is ready, so a failure above leaves the
  // previous chain in place.
  chain_.Reset();
  BIO* sink = BIO_new(BIO_s_null());
  if (sink == nullptr) {
    throw NewBIOFailed();
  }
  // A digest BIO hashes only what the next BIO accepts, so without the sink BIO_write would return
  // 0 and Write would throw. The null sink accepts everything and discards it.
  BIO_push(chain.Get(), sink);
  chain_ = std::move(chain);
  cached_ = OpenSSLHashValue();
}

void OpenSSLHashReceiver::Write(const char* begin, const char* end) {
  cached_ = OpenSSLHashValue();
  while (end > begin) {
    // BIO_write takes an int length, so longer ranges go in pieces: 3,000,000,000 bytes become
    // 2,147,483,647 and then 852,516,353.
    const int length = static_cast<int>(std::min<std::ptrdiff_t>(end - begin, INT_MAX));
    RequirePositive<BIOWriteFailed>(BIO_write(chain_.Get(), begin, length));
    begin += length;
  }
}

void OpenSSLHashReceiver::End() {
  cached_ = OpenSSLHashValue();
  RequirePositive<FlushBIOFailed>(BIO_flush(chain_.Get()));
}

const OpenSSLHashValue& OpenSSLHashReceiver::HashValue() {
  if (!cached_.IsEmpty() && cached_.AlgorithmNID() != 0) {
    return cached_;
  }
  // A missing digest gives NID 0, which fails the check below before the chain is touched.
  const std::int32_t nid = digest_ != nullptr ? EVP_MD_get_type(digest_) : 0;
  if (!IsKnownHashAlgorithm(nid)) {
    throw OpenSSLBadHashValueAlgorithm(nid);
  }
  char digest[OpenSSLHashValue::kMaximumBytes];
  // BIO_gets on a digest BIO finalises the digest and returns its raw bytes, 32 for sha256, not a
  // text line. It cannot be repeated for the same digest, which is why the result is kept in
  // cached_.
  const int length = chain_ ? BIO_gets(chain_.Get(), digest, sizeof digest) : 0;
  RequirePositive<BIOReadFailed>(length);
  cached_ = OpenSSLHashValue(UText<UTF8>(digest, digest + length), nid);
  return cached_;
}

OpenSSLHashValue ComputeOpenSSLHash(const FileLocation& file, const EVP_MD* digest) {
  OpenSSLHashReceiver receiver(digest);
  SendFileToReceiver(file, receiver);
  return receiver.HashValue();
}

OpenSSLHashValue HashBytes(const EVP_MD* digest, UText<UTF8> bytes) {
  OpenSSLHashReceiver receiver(digest);
  receiver.Begin();
  receiver.Write(bytes.begin(), bytes.end());
  receiver.End();
  return receiver.HashValue();
}

OpenSSLHashValue HMACBytes(const EVP_MD* digest, UText<UTF8> key, UText<UTF8> bytes) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(digest, key.begin(), static_cast<int>(key.Length()),
           reinterpret_cast<const unsigned char*>(bytes.begin()), bytes.Length(), mac,
           &length) == nullptr) {
    throw HMAC_Failed();
  }
  const char* begin = reinterpret_cast<const char*>(mac);
  // The constructor checks the NID, so a digest outside the six throws here, after the MAC was
  // computed.
  return OpenSSLHashValue(UText<UTF8>(begin, begin + length), EVP_MD_get_type(digest));
}
