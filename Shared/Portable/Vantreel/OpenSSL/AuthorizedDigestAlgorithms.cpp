/*
 * Keeps two process-wide lists of digest names behind one lock and decides from them which digests
 * count. Set passes incoming names through IsUsableDigestName before storing them, while the
 * defaults go in unfiltered. A check of a hash value runs from AuthorizedDigestForHash through
 * IsAllowedHash to IsAllowedName, which reads the signature list. The free functions that take a
 * list work on what the caller passes and filter it again, so they also cope with names that did
 * not come through Set.
 */
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"

#include <openssl/evp.h>

#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

DigestAlgorithmList UsableNames(const DigestAlgorithmList& names) {
  DigestAlgorithmList usable;
  for (const CopiedUString<UTF8>& name : names) {
    if (IsUsableDigestName(name)) {
      usable.push_back(name);
    }
  }
  return usable;
}

DigestAlgorithmList DefaultList() {
  return {CopiedUString<UTF8>("sha256"), CopiedUString<UTF8>("sha1")};
}

}  // namespace

AuthorizedDigestAlgorithms::AuthorizedDigestAlgorithms()
    : download_(DefaultList()), signature_(DefaultList()) {}

AuthorizedDigestAlgorithms& AuthorizedDigestAlgorithms::Instance() {
  // Allocated once and never deleted, so code running during static destruction can still use it.
  static AuthorizedDigestAlgorithms* instance = new AuthorizedDigestAlgorithms;
  return *instance;
}

DigestAlgorithmList AuthorizedDigestAlgorithms::PreferredAlgorithms() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return download_;
}

DigestAlgorithmList AuthorizedDigestAlgorithms::AllowedAlgorithms() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return signature_;
}

void AuthorizedDigestAlgorithms::Set(const DigestAlgorithmList& downloadNames,
                                     const DigestAlgorithmList& signatureNames) {
  // Filtering happens before the lock is taken, so look-ups do not hold up readers, and an
  // exception while filtering leaves both old lists in place.
  DigestAlgorithmList download = UsableNames(downloadNames);
  DigestAlgorithmList signature = UsableNames(signatureNames);
  const std::lock_guard<std::mutex> hold(lock_);
  download_ = std::move(download);
  signature_ = std::move(signature);
}

bool AuthorizedDigestAlgorithms::IsAllowedName(UText<UTF8> name) const {
  const std::lock_guard<std::mutex> hold(lock_);
  for (const CopiedUString<UTF8>& allowed : signature_) {
    if (EqualIgnoringAsciiCase(allowed, name)) {
      return true;
    }
  }
  return false;
}

bool AuthorizedDigestAlgorithms::IsAllowedHash(const OpenSSLHashValue& value) const {
  // Takes no lock here: IsAllowedName takes it, and a std::mutex must not be locked twice by one
  // thread.
  return IsAllowedName(value.AlgorithmName());
}

bool IsUsableDigestName(UText<UTF8> name) {
  if (!IsKnownHashAlgorithmName(name)) {
    return false;
  }
  // EVP_get_digestbyname reads up to a NUL, which the std::string copy guarantees.
  const std::string nulTerminated = name.StdString();
  return EVP_get_digestbyname(nulTerminated.c_str()) != nullptr;
}

const EVP_MD* AuthorizedDigestForHash(const OpenSSLHashValue& value) {
  return AuthorizedDigestAlgorithms::Instance().IsAllowedHash(value)
             ? DigestForNID(value.AlgorithmNID())
             : nullptr;
}

const OpenSSLHashValue* SelectPreferredHash(const DigestAlgorithmList& names,
                                            std::span<const OpenSSLHashValue> values) {
  // Names form the outer loop, so their order wins: with names sha256, sha1 and values sha1,
  // sha256, the second value is returned.
  for (const CopiedUString<UTF8>& name : names) {
    if (!IsUsableDigestName(name)) {
      continue;
    }
    for (const OpenSSLHashValue& value : values) {
      // The NID test comes first because AlgorithmName raises for a value without algorithm.
      if (value.AlgorithmNID() != 0 && EqualIgnoringAsciiCase(value.AlgorithmName(), name)) {
        return &value;
      }
    }
  }
  return nullptr;
}

CopiedUString<UTF8> LastUsableDigestName(const DigestAlgorithmList& names) {
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (IsUsableDigestName(*name)) {
      return *name;
    }
  }
  return CopiedUString<UTF8>("sha1");
}
