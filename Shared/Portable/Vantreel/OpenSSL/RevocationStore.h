#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/IndirectRevocationIndex.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// The relay's own store of certificate revocation lists: whether a certificate is revoked is
// decided here, not by libcrypto's CRL checking. CRLs arrive inside the signatures of verified
// content, from the action site's "ComputersRevoked.crl" and from the store file
// (RevocationStoreFile.h). Per issuer key only the newest CRL is kept; nothing else removes a CRL
// and none expires. Two checks read it: the direct check (is a certificate of a chain listed by a
// CRL that its own issuer in the chain signed?) and the indirect check (does a list carried inside
// some CRL name the certificate, and does a policy accept that CRL's signer as entitled to revoke
// it?). No CRL date is checked.
// Ownership: the run makes one, after the crypto library started, and hands it by reference to
// every reader of signed content and every check of a certificate; it outlives them all. Tests
// make their own.
// Threads: shared by request, gather and service threads. One re-entrant lock guards everything;
// policies run under it and may ask the store again on the same thread.
class RevocationStore {
 public:
  // An empty store.
  RevocationStore();
  ~RevocationStore();
  RevocationStore(const RevocationStore&) = delete;
  RevocationStore& operator=(const RevocationStore&) = delete;

  // Merges one CRL, with the certificates that came with it as candidate issuers:
  // 1. The issuer is the first of the CRL's supporting certificates, then of the candidates,
  //    whose key verifies the CRL (FindCRLIssuer, key identifier K of the CRL's authority key
  //    identifier). No issuer: the CRL is ignored.
  // 2. Stored CRLs signed by that key, among those keyed under K (all keyed ones without K) and
  //    the unkeyed ones, that are older (IsNewerCRL) are removed.
  // 3. When one signed by that key is left (as new or newer), the CRL is not added; otherwise a
  //    copy is, with its indirect revocation lists.
  // libcrypto failures raise the classes of X509CRLs.h; a failure to remove one old CRL is
  // skipped.
  void AddCRL(X509_CRL* crl, const stack_st_X509* candidateIssuers);
  // One step of the direct check: whether a stored CRL lists the certificate's serial
  // (CRLListsSerial) and is signed by the issuer's key. Candidates are the CRLs keyed under the
  // issuer's subject key identifier (else the certificate's authority key identifier; all keyed
  // ones without either), then the unkeyed ones.
  bool IsRevokedBy(X509* certificate, X509* issuer);
  // The indirect check: IndirectRevocationIndex::Find over the stored CRLs' lists.
  bool IsIndirectlyRevoked(X509* certificate, IndirectRevocationPolicy& policy);

  // Whether no CRL is stored.
  bool IsEmpty() const;
  std::size_t CRLCount() const;
  // The file form of the stored CRLs (X509CRLs.h: a DER SET OF, sorted), taken under the lock so
  // it is one consistent content; the size alone by SerializedSize.
  std::string Serialize() const;
  std::size_t SerializedSize() const;
  // Replaces the content with the CRLs of a file form (an empty text: none). The store is emptied
  // first; bytes that are not the file form raise ReadX509_CRLStackFailed and leave it empty. No
  // signature is checked: the file is the relay's own.
  void LoadFromBytes(UText<UTF8> bytes);
  void Clear();

 private:
  struct KeyedEntry {
    X509_CRL* crl;
    AutoAUTHORITY_KEYID identifier;
  };
  // The keyed entries under the key identifier, as a range of keyed_; all of them for null.
  std::pair<std::size_t, std::size_t> KeyedRange(const ASN1_OCTET_STRING* keyIdentifier) const;
  // Indexes a CRL already on the stack: keyed (kept ordered) or unkeyed, and its lists.
  void Index(X509_CRL* crl, AutoAUTHORITY_KEYID identifier);
  // Removes each CRL from the indexes and the stack and frees it; a failure skips that CRL.
  void RemoveEntries(const std::vector<X509_CRL*>& crls) noexcept;

  mutable Mutex lock_;
  AutoX509_CRLStack crls_;
  // Ordered by key identifier (ASN1_OCTET_STRING_cmp); equal identifiers in order of arrival.
  std::vector<KeyedEntry> keyed_;
  // In order of arrival.
  std::vector<X509_CRL*> unkeyed_;
  IndirectRevocationIndex indirect_;
};

// The direct check of a chain (leaf first): for each certificate below the root, with the next one
// as its issuer, RevocationStore::IsRevokedBy. A chain of fewer than two certificates is never
// revoked, and the root is never looked up. The store's lock is taken once per pair.
bool IsChainRevoked(const stack_st_X509* chain, RevocationStore& store);
// CertificateRevoked when IsChainRevoked. The first call registers the capture of
// CertificateRevoked for signature verification states.
void CheckNotRevoked(const stack_st_X509* chain, RevocationStore& store);
// CertificateIndirectlyRevoked when the store's indirect check says so. The first call registers
// the captures of CertificateRevoked and CertificateIndirectlyRevoked.
void CheckIndirectRevocation(X509* certificate, IndirectRevocationPolicy& policy,
                             RevocationStore& store);
// The indirect check with a ComputersRevokedPolicy over the trusted store (the one the HTTPS
// server builds from the masthead to check client certificates).
bool IsRevokedThroughComputersRevokedList(X509* certificate, X509_STORE* trusted,
                                          RevocationStore& store);
// The verified chain of the CRL's signer, for the policies: the signer is found among the CRL's
// own supporting certificates (FindCRLSigner), its chain built in the trusted store with those
// certificates as untrusted ones (BuildCertificateChain, any purpose) and checked against the
// store (CheckNotRevoked). An empty holder when the CRL has no supporting certificates or no
// signer among them; failures of the build and the check propagate.
AutoX509Stack VerifiedCRLSignerChain(X509_CRL* crl, X509_STORE* trusted, RevocationStore& store);
// Merges each CRL that a signed PKCS#7 structure carries, in order, with the signature's
// certificates as candidate issuers; WrongPKCS7Type for a structure that is not signed data.
void MergeSignatureCRLs(PKCS7* signature, const stack_st_X509* certificates,
                        RevocationStore& store);
