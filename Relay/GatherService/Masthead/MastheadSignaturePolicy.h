#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/SMIME/PKCS7SignaturePolicy.h"

struct MastheadHeaders;

// The kinds of masthead a reader accepts, as bits.
inline constexpr std::uint32_t kEnterpriseMasthead = 1;
inline constexpr std::uint32_t kActionMastheadBits = 2 | 4;
inline constexpr std::uint32_t kConsumerMasthead = 8;
// The local action-site masthead.
inline constexpr std::uint32_t kActionSiteMastheadKinds = 6;
// A masthead looked up for a gathered site, or read for its encryption certificate.
inline constexpr std::uint32_t kSiteMastheadKinds = 7;

// The policy of every masthead reading: it trusts the current root (CurrentRootCertificate), and
// the legacy root (LegacyRootCertificate) only while "sha1" is an allowed signature digest,
// tolerates certificate times, and accepts a signer's chain (signer first, root last) when a
// check of an acceptable kind accepts it, tried in this order:
// - consumer (8): 3 or 4 certificates; the below-root certificate's common name equals the
//   consumer registration name; the two-below-root certificate's "GatherURL:", "Sitename:" and
//   organization equal the masthead's gatherURL, siteName and organization (bytes compared).
// - enterprise (1): exactly 3; the below-root common name begins with the enterprise registrar
//   prefix; the signer's "Sitename:", "GatherURL:" and organization equal the masthead's siteName,
//   gatherURL and organization, none of the three empty; the signer's serial is not 0.
// - action site (2 or 4): exactly 3; the below-root common name begins with one of the two action
//   registrar prefixes; the signer has a "Server:" value equal, ASCII case ignored, to the host of
//   the masthead's gatherURL; a non-empty organization; a serial that is not 0.
// Otherwise UnacceptableMastheadType (or the failure of reading a certificate's attribute), which
// the verification state keeps as its rejection.
// The roots and the registrar names are deployment data (MastheadRegistrarNames.h): an empty name
// matches no certificate, and without trust anchors no chain builds, so with nothing configured no
// masthead is accepted. Requires OpenSSL start-up. Ownership: borrows the header set bound by
// Prepare, which must outlive the policy's use, and the revocation store (PKCS7SignaturePolicy).
// Threads: one reading.
class MastheadSignaturePolicy : public PKCS7SignaturePolicy {
 public:
  explicit MastheadSignaturePolicy(RevocationStore& revocations)
      : PKCS7SignaturePolicy(revocations) {}

  // Adds the roots (CreateX509Failed when the trust anchors cannot be read), tolerates certificate
  // times, binds the header set and the kinds; returns the face that
  // SignatureVerificationState::AuthorizeSigners takes.
  SignatureAcceptancePolicy& Prepare(const MastheadHeaders& headers, std::uint32_t kinds);

 protected:
  void AuthorizeChain(const SignerChain& signer) override;

 private:
  const MastheadHeaders* headers_ = nullptr;
  std::uint32_t kinds_ = 0;
};

// The check of one masthead kind: whether a chain (signer first, root last) may sign a masthead
// with the bound headers. Each is made for one question. Threads: the reader's.
class CertificateChainAuthorizationPolicy {
 public:
  virtual ~CertificateChainAuthorizationPolicy() = default;
  void SetHeaders(const MastheadHeaders& headers) noexcept { headers_ = &headers; }
  virtual bool Authorize(const stack_st_X509* chain) = 0;

 protected:
  const MastheadHeaders& Headers() const noexcept { return *headers_; }

 private:
  const MastheadHeaders* headers_ = nullptr;
};

class ConsumerMastheadSignaturePolicy : public CertificateChainAuthorizationPolicy {
 public:
  bool Authorize(const stack_st_X509* chain) override;
};

class EnterpriseMastheadSignaturePolicy : public CertificateChainAuthorizationPolicy {
 public:
  bool Authorize(const stack_st_X509* chain) override;
};

class ActionMastheadSignaturePolicy : public CertificateChainAuthorizationPolicy {
 public:
  bool Authorize(const stack_st_X509* chain) override;
};
