#pragma once
#include <mutex>
#include <span>

#include "Shared/Portable/Vantreel/OpenSSL/DigestAlgorithmListParser.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

// The process-wide digest lists that the action-site masthead sets: the download list (which
// digest a download records) and the signature list (which digests a signature may use). Both are
// {"sha256", "sha1"} until the masthead state calls Set.
// Threads: any thread; one lock guards both lists, and readers get copies, so no reader sees a
// half-replaced list.
class AuthorizedDigestAlgorithms {
 public:
  // The process-wide object, made on first use.
  static AuthorizedDigestAlgorithms& Instance();

  // Copies of the download list and of the signature list.
  DigestAlgorithmList PreferredAlgorithms() const;
  DigestAlgorithmList AllowedAlgorithms() const;
  // Replaces both lists by the given names that libcrypto has a digest for (EVP_get_digestbyname)
  // and DigestNIDFromName knows, as given, in order. Either list may end up empty.
  void Set(const DigestAlgorithmList& downloadNames, const DigestAlgorithmList& signatureNames);
  // Whether the name equals an entry of the signature list, ASCII case ignored.
  bool IsAllowedName(UText<UTF8> name) const;
  // IsAllowedName of the value's algorithm name (InvalidHashAlgorithmNID without algorithm).
  bool IsAllowedHash(const OpenSSLHashValue& value) const;

 private:
  AuthorizedDigestAlgorithms();

  mutable std::mutex lock_;
  // Guarded by lock_.
  DigestAlgorithmList download_;
  DigestAlgorithmList signature_;
};

// Whether libcrypto has a digest of the name and DigestNIDFromName knows it.
bool IsUsableDigestName(UText<UTF8> name);
// The digest of the value's algorithm when the signature list allows it, else null.
const EVP_MD* AuthorizedDigestForHash(const OpenSSLHashValue& value);
// The first value, by the order of the names and then of the values, whose algorithm name equals
// a usable name (ASCII case ignored); null when none does (values without algorithm match none).
// Callers pass the signature list.
const OpenSSLHashValue* SelectPreferredHash(const DigestAlgorithmList& names,
                                            std::span<const OpenSSLHashValue> values);
// The last usable name of the list, or "sha1" when it has none. With the default list that is
// "sha1", on which parents and sites that send sha1 hashes rely. The download path passes the
// download list.
CopiedUString<UTF8> LastUsableDigestName(const DigestAlgorithmList& names);
