/*
 * Keeps the list bodies of many CRLs in one vector sorted by issuer name, so that a lookup is a
 * binary search followed by a walk over equal names. Add and Find share the ordering of NameLess;
 * with different orderings the search could miss entries.
 */
#include "Shared/Portable/Vantreel/OpenSSL/IndirectRevocationIndex.h"

#include <openssl/x509.h>

#include <algorithm>
#include <exception>

#include "Shared/Portable/Vantreel/OpenSSL/X509CRLs.h"

namespace {

bool NameLess(const X509_NAME* a, const X509_NAME* b) { return X509_NAME_cmp(a, b) < 0; }

}  // namespace

void IndirectRevocationIndex::Add(X509_CRL* crl) {
  int index = -1;
  for (AutoX509_CRL_INFO body = FirstIndirectRevocationList(crl, index); body;
       body = NextIndirectRevocationList(crl, index)) {
    const X509_NAME* issuer = CRLBodyIssuer(body.Get());
    // The position found lies behind all entries of equal name: with issuers A, B, B, C a new B
    // goes in at index 3, before C.
    const auto after = std::upper_bound(entries_.begin(), entries_.end(), issuer,
                                        [](const X509_NAME* name, const Entry& entry) {
                                          return NameLess(name, CRLBodyIssuer(entry.body.Get()));
                                        });
    entries_.insert(after, Entry{crl, std::move(body)});
  }
}

bool IndirectRevocationIndex::Find(X509* certificate, IndirectRevocationPolicy& policy) const {
  const X509_NAME* issuer = X509_get_issuer_name(certificate);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  auto entry = std::lower_bound(entries_.begin(), entries_.end(), issuer,
                                [](const Entry& entry, const X509_NAME* name) {
                                  return NameLess(CRLBodyIssuer(entry.body.Get()), name);
                                });
  // The search may stop at a greater name or at the end, so both are tested before an entry is
  // used.
  for (; entry != entries_.end() && X509_NAME_cmp(CRLBodyIssuer(entry->body.Get()), issuer) == 0;
       ++entry) {
    try {
      // The policy is asked only about a CRL whose list has the serial; its refusal moves on to
      // the next entry.
      if (CRLListsSerial(entry->body.Get(), serial) && policy.Check(certificate, entry->crl)) {
        return true;
      }
    } catch (const std::exception&) {
      // This CRL's signer could not be accepted: the next list may still decide.
    }
  }
  return false;
}

void IndirectRevocationIndex::Remove(X509_CRL* crl) noexcept {
  // The survivors keep their relative order, so the vector stays sorted without a new sort.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [crl](const Entry& entry) { return entry.crl == crl; }),
                 entries_.end());
}
