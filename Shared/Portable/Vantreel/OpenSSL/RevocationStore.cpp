/*
 * Stores CRLs and tells whether a certificate is revoked by its issuer's CRL or by an indirect
 * list. The stack crls_ owns the CRLs; keyed_ (sorted by authority key identifier), unkeyed_ and
 * indirect_ only point into it, so entries leave those indexes before the stack lets a CRL go.
 * AddCRL merges a CRL whose issuer is found and drops older ones of the same key, while
 * LoadFromBytes replaces the whole content. Public operations take lock_, which must let the same
 * thread enter again because LoadFromBytes calls Clear. The free functions below apply the store
 * to chains and signatures.
 */
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <exception>

#include "Shared/Portable/Vantreel/Exceptions/ExceptionCapture.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateChains.h"
#include "Shared/Portable/Vantreel/OpenSSL/ComputersRevokedPolicy.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/PKCS7Calls.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509CRLs.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"

namespace {

// ASN1_OCTET_STRING_cmp orders by length before content, so a short identifier sorts ahead of a
// longer one whatever its bytes. Sorting, inserting and searching keyed_ must all use this order.
int CompareIdentifiers(const ASN1_OCTET_STRING* a, const ASN1_OCTET_STRING* b) {
  return ASN1_OCTET_STRING_cmp(a, b);
}

}  // namespace

RevocationStore::RevocationStore() : crls_(NewCRLStack()) {}

RevocationStore::~RevocationStore() {
  // The indexes point into the stack: they go first.
  indirect_.Clear();
  keyed_.clear();
  unkeyed_.clear();
}

// Returns a half-open index range. With identifiers A, B, B, C a search for B gives {1, 3}, and
// one for an absent identifier gives an empty range. Null stands for an unknown key and selects
// all keyed entries, leaving the choice to the caller's signature check. It takes no lock itself,
// so the caller must hold lock_.
std::pair<std::size_t, std::size_t> RevocationStore::KeyedRange(
    const ASN1_OCTET_STRING* keyIdentifier) const {
  if (keyIdentifier == nullptr) {
    return {0, keyed_.size()};
  }
  const auto begin = std::lower_bound(
      keyed_.begin(), keyed_.end(), keyIdentifier,
      [](const KeyedEntry& entry, const ASN1_OCTET_STRING* key) {
        return CompareIdentifiers(KeyIdentifierOf(entry.identifier.Get()), key) < 0;
      });
  const auto end = std::upper_bound(begin, keyed_.end(), keyIdentifier,
                                    [](const ASN1_OCTET_STRING* key, const KeyedEntry& entry) {
                                      return CompareIdentifiers(
                                                 key, KeyIdentifierOf(entry.identifier.Get())) < 0;
                                    });
  return {static_cast<std::size_t>(begin - keyed_.begin()),
          static_cast<std::size_t>(end - keyed_.begin())};
}

void RevocationStore::Index(X509_CRL* crl, AutoAUTHORITY_KEYID identifier) {
  const ASN1_OCTET_STRING* keyIdentifier = KeyIdentifierOf(identifier.Get());
  if (keyIdentifier != nullptr) {
    // Inserting at the end of the equal range keeps keyed_ sorted, which the binary searches rely
    // on, and leaves equal identifiers in order of arrival.
    keyed_.insert(keyed_.begin() + static_cast<std::ptrdiff_t>(KeyedRange(keyIdentifier).second),
                  KeyedEntry{crl, std::move(identifier)});
  } else {
    unkeyed_.push_back(crl);
  }
  indirect_.Add(crl);
}

// Handles each CRL in its own try block, so one failure does not stop the others. The stack comes
// last because the indexes hold bare pointers to what it owns.
void RevocationStore::RemoveEntries(const std::vector<X509_CRL*>& crls) noexcept {
  for (X509_CRL* crl : crls) {
    try {
      indirect_.Remove(crl);
      keyed_.erase(std::remove_if(keyed_.begin(), keyed_.end(),
                                  [crl](const KeyedEntry& entry) { return entry.crl == crl; }),
                   keyed_.end());
      unkeyed_.erase(std::remove(unkeyed_.begin(), unkeyed_.end(), crl), unkeyed_.end());
      RemoveCRLFromStack(crls_.Get(), crl);
    } catch (const std::exception&) {
      // Left in place: the next merge of this issuer tries again.
    }
  }
}

void RevocationStore::AddCRL(X509_CRL* crl, const stack_st_X509* candidateIssuers) {
  const CriticalSectionLock hold(lock_);
  AutoAUTHORITY_KEYID identifier = CRLAuthorityKeyIdentifier(crl);
  const ASN1_OCTET_STRING* keyIdentifier = KeyIdentifierOf(identifier.Get());
  const AutoX509 issuer = FindCRLIssuer(crl, keyIdentifier, candidateIssuers);
  // A CRL for which no issuer is found among the candidates is ignored without an error.
  if (!issuer) {
    return;
  }
  EVP_PKEY* key = X509_get0_pubkey(issuer.Get());

  // The stored CRLs of this issuer's key that this one could replace.
  auto sameIssuer = [&]() {
    // The key identifier only narrows the search; the signature check decides whether a stored CRL
    // really comes from this key. Unkeyed CRLs are included because they cannot be found by
    // identifier.
    std::vector<X509_CRL*> found;
    const auto [begin, end] = KeyedRange(keyIdentifier);
    for (std::size_t i = begin; i < end; ++i) {
      found.push_back(keyed_[i].crl);
    }
    found.insert(found.end(), unkeyed_.begin(), unkeyed_.end());
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](X509_CRL* stored) { return !VerifyCRLSignature(stored, key); }),
                found.end());
    return found;
  };
  std::vector<X509_CRL*> older = sameIssuer();
  older.erase(std::remove_if(older.begin(), older.end(),
                             [&](X509_CRL* stored) { return !IsNewerCRL(crl, stored); }),
              older.end());
  RemoveEntries(older);
  // Looks again after the removal. If the stored CRLs of this key rank 1 and 5 in age order and
  // the new one ranks 3, then 1 is removed, 5 remains and 3 is not added.
  if (!sameIssuer().empty()) {
    return;  // one as new or newer is kept
  }

  AutoX509_CRL copy = DuplicateCRL(crl);
  // Taken before the move, since the holder gives the copy up to the stack and the index needs its
  // address.
  X509_CRL* stored = copy.Get();
  AddCRLToStack(crls_.Get(), std::move(copy));
  try {
    Index(stored, std::move(identifier));
  } catch (const std::exception&) {
    // Undoes a half-finished add, so the stack does not keep a CRL that the indexes lack.
    RemoveEntries({stored});
    throw;
  }
}

bool RevocationStore::IsRevokedBy(X509* certificate, X509* issuer) {
  const CriticalSectionLock hold(lock_);
  // With purpose -1 libcrypto tests no purpose and only decodes and caches the extensions, which
  // the key identifier getters below read from.
  X509_check_purpose(issuer, -1, 0);
  X509_check_purpose(certificate, -1, 0);
  const ASN1_OCTET_STRING* keyIdentifier = X509_get0_subject_key_id(issuer);
  // The certificate's own authority key identifier stands in when the issuer has no subject key
  // identifier. If both are absent, KeyedRange returns all keyed CRLs.
  if (keyIdentifier == nullptr) {
    keyIdentifier = X509_get0_authority_key_id(certificate);
  }
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  auto revokes = [&](X509_CRL* crl) {
    // The serial look-up comes first because it spares a signature check for CRLs that do not list
    // the certificate. It proves nothing alone: another issuer may have used the same serial.
    return CRLListsSerial(crl, serial) && VerifyCRLSignature(crl, key);
  };
  const auto [begin, end] = KeyedRange(keyIdentifier);
  for (std::size_t i = begin; i < end; ++i) {
    if (revokes(keyed_[i].crl)) {
      return true;
    }
  }
  // CRLs without an identifier are tried for any issuer, as only the signature can tell whose they
  // are.
  return std::any_of(unkeyed_.begin(), unkeyed_.end(), revokes);
}

bool RevocationStore::IsIndirectlyRevoked(X509* certificate, IndirectRevocationPolicy& policy) {
  const CriticalSectionLock hold(lock_);
  // The policy is passed on with lock_ held, so one that calls back into this store enters the
  // lock a second time on the same thread.
  return indirect_.Find(certificate, policy);
}

bool RevocationStore::IsEmpty() const {
  const CriticalSectionLock hold(lock_);
  return keyed_.empty() && unkeyed_.empty();
}

std::size_t RevocationStore::CRLCount() const {
  const CriticalSectionLock hold(lock_);
  return static_cast<std::size_t>(sk_X509_CRL_num(crls_.Get()));
}

std::string RevocationStore::Serialize() const {
  const CriticalSectionLock hold(lock_);
  return WriteCRLStack(crls_.Get());
}

std::size_t RevocationStore::SerializedSize() const {
  const CriticalSectionLock hold(lock_);
  return CRLStackEncodedSize(crls_.Get());
}

void RevocationStore::LoadFromBytes(UText<UTF8> bytes) {
  const CriticalSectionLock hold(lock_);
  // The old content goes first, so bytes that cannot be read leave an empty store, not the
  // previous one.
  Clear();
  if (bytes.Length() == 0) {
    return;
  }
  // Replacing the stack is possible here because Clear has emptied the indexes that pointed into
  // the old one.
  crls_ = ReadCRLStack(bytes);
  try {
    for (int i = 0; i < sk_X509_CRL_num(crls_.Get()); ++i) {
      X509_CRL* crl = sk_X509_CRL_value(crls_.Get(), i);
      AutoAUTHORITY_KEYID identifier = CRLAuthorityKeyIdentifier(crl);
      if (KeyIdentifierOf(identifier.Get()) != nullptr) {
        // Appended unsorted, unlike in Index; a single sort after the loop replaces a search and
        // shift for each CRL.
        keyed_.push_back(KeyedEntry{crl, std::move(identifier)});
      } else {
        unkeyed_.push_back(crl);
      }
      indirect_.Add(crl);
    }
  } catch (const std::exception&) {
    // A partly indexed stack would miss revocations in look-ups, so a failure empties the store
    // before it is passed on.
    Clear();
    throw;
  }
  // Establishes the order KeyedRange needs. The stable sort keeps CRLs with equal identifiers in
  // stack order.
  std::stable_sort(keyed_.begin(), keyed_.end(), [](const KeyedEntry& a, const KeyedEntry& b) {
    return CompareIdentifiers(KeyIdentifierOf(a.identifier.Get()),
                              KeyIdentifierOf(b.identifier.Get())) < 0;
  });
}

void RevocationStore::Clear() {
  const CriticalSectionLock hold(lock_);
  indirect_.Clear();
  keyed_.clear();
  unkeyed_.clear();
  crls_ = NewCRLStack();
}

bool IsChainRevoked(const stack_st_X509* chain, RevocationStore& store) {
  const int count = chain != nullptr ? sk_X509_num(chain) : 0;
  // Expects the leaf first, with each certificate followed by its issuer. A chain of three checks
  // 0 against 1 and 1 against 2; the last certificate is not checked itself, and a null, empty or
  // single-certificate chain is never revoked.
  for (int i = 1; i < count; ++i) {
    if (store.IsRevokedBy(sk_X509_value(chain, i - 1), sk_X509_value(chain, i))) {
      return true;
    }
  }
  return false;
}

void CheckNotRevoked(const stack_st_X509* chain, RevocationStore& store) {
  // The static initialiser runs the registration once, even with several threads, and before the
  // first throw below; the comma expression just gives it a value to store.
  static const bool registered = (RegisterExceptionCaptureOf<CertificateRevoked>(), true);
  (void)registered;
  if (IsChainRevoked(chain, store)) {
    throw CertificateRevoked();
  }
}

void CheckIndirectRevocation(X509* certificate, IndirectRevocationPolicy& policy,
                             RevocationStore& store) {
  static const bool registered = (RegisterExceptionCaptureOf<CertificateRevoked>(),
                                  RegisterExceptionCaptureOf<CertificateIndirectlyRevoked>(), true);
  (void)registered;
  if (store.IsIndirectlyRevoked(certificate, policy)) {
    throw CertificateIndirectlyRevoked();
  }
}

bool IsRevokedThroughComputersRevokedList(X509* certificate, X509_STORE* trusted,
                                          RevocationStore& store) {
  ComputersRevokedPolicy policy(trusted, store);
  return store.IsIndirectlyRevoked(certificate, policy);
}

AutoX509Stack VerifiedCRLSignerChain(X509_CRL* crl, X509_STORE* trusted, RevocationStore& store) {
  const AutoX509Stack supporting = CRLSupportingCertificates(crl);
  X509* signer = supporting.Count() != 0 ? FindCRLSigner(crl, supporting.Get()) : nullptr;
  // An empty stack means that no signer was found among the supporting certificates, whereas a
  // revoked signer chain raises CertificateRevoked, so callers must tell the two apart.
  if (signer == nullptr) {
    return AutoX509Stack();
  }
  AutoX509Stack chain = BuildCertificateChain(trusted, signer, supporting.Get(), kAnyPurpose);
  CheckNotRevoked(chain.Get(), store);
  return chain;
}

void MergeSignatureCRLs(PKCS7* signature, const stack_st_X509* certificates,
                        RevocationStore& store) {
  const PKCS7_SIGNED* signedData = SignedContentOf(signature);
  // The CRL set is optional in signed data, and libcrypto leaves the pointer null when it is
  // absent.
  const int count = signedData->crl != nullptr ? sk_X509_CRL_num(signedData->crl) : 0;
  for (int i = 0; i < count; ++i) {
    // AddCRL stores a duplicate, so the signature keeps its own CRLs. It locks per call: other
    // threads can see a partly merged set, and an exception leaves the CRLs merged so far in the
    // store.
    store.AddCRL(sk_X509_CRL_value(signedData->crl, i), certificates);
  }
}
