#pragma once
#include <cstddef>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/IndirectRevocationPolicy.h"

// The indirect revocation lists of a set of CRLs: one entry (CRL, list body) for every "VYD
// Indirect Revocation List" extension of every CRL added, ordered by the body's issuer name
// (X509_NAME_cmp); among equal names, entries of CRLs added earlier come first, and a CRL's own
// entries keep its extension order.
// Ownership: the bodies are the index's; the CRLs are borrowed and must outlive their entries (the
// revocation store removes a CRL's entries before it frees the CRL). Threads: none of its own; the
// revocation store's lock guards it.
class IndirectRevocationIndex {
 public:
  IndirectRevocationIndex() = default;
  IndirectRevocationIndex(const IndirectRevocationIndex&) = delete;
  IndirectRevocationIndex& operator=(const IndirectRevocationIndex&) = delete;

  // Adds an entry for each body of the CRL that decodes. GetVYDIndirectRevocationFailed for a
  // null CRL.
  void Add(X509_CRL* crl);
  // Whether a list names the certificate and the policy accepts its CRL: the entries whose body's
  // issuer name equals the certificate's issuer name (byte for byte after libcrypto's
  // canonicalisation, no equivalent names) are tried in order; for each whose body lists the
  // certificate's serial (CRLListsSerial), the policy is asked about the carrying CRL, and true
  // ends the search. A failure of one entry (the policy's included) is swallowed and the next is
  // tried.
  bool Find(X509* certificate, IndirectRevocationPolicy& policy) const;
  // Removes the CRL's entries, keeping the order of the others.
  void Remove(X509_CRL* crl) noexcept;
  void Clear() noexcept { entries_.clear(); }
  std::size_t Count() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    X509_CRL* crl;
    AutoX509_CRL_INFO body;
  };
  std::vector<Entry> entries_;
};
