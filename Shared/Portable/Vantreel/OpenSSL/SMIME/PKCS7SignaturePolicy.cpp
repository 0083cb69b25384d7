/*
 * Takes a verified signer through fixed stages: signer info, chain building, revocation, then the
 * subclass's decision. Each stage refuses by throwing, so a chain that AuthorizeSigner returns has
 * passed them all. The trusted store is shared by these calls, and its verify callback carries the
 * tolerance for certificate times.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/PKCS7SignaturePolicy.h"

#include <openssl/x509_vfy.h>

#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/ExceptionCapture.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateChains.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"

namespace {

// The indices are shifted by 2: a sequence of 31 runs from 0 to 30 and so registers the codes 2 to
// 32.
template <std::int32_t... Codes>
void RegisterVerifyErrorCaptures(std::integer_sequence<std::int32_t, Codes...>) {
  (RegisterExceptionCaptureOf<X509VerifyError<Codes + 2>>(), ...);
}

// The failures of chain building and of the policies keep their type as a verification state's
// rejection. Captures are tried newest first, so a base comes before its subclasses.
void RegisterPolicyCaptures() {
  // The initializer of a local static runs once, so later calls add no second set of captures.
  static const bool registered = [] {
    RegisterExceptionCaptureOf<X509VerifyGenericError>();
    RegisterVerifyErrorCaptures(std::make_integer_sequence<std::int32_t, 31>());
    RegisterExceptionCaptureOf<X509VerifyError<50>>();
    RegisterExceptionCaptureOf<NoTrustedCertificates>();
    RegisterExceptionCaptureOf<X509_STORE_CTX_init_Failed>();
    RegisterExceptionCaptureOf<CreateX509Failed>();
    RegisterExceptionCaptureOf<SerialNumberFailed>();
    RegisterExceptionCaptureOf<CertificateNotAuthorizedToPublish>();
    RegisterExceptionCaptureOf<NoMastheadSignatureAvailable>();
    RegisterExceptionCaptureOf<FileListSignatureAuthorizationDenied>();
    RegisterExceptionCaptureOf<CustomSiteCertificateChainIsUnauthorized>();
    RegisterExceptionCaptureOf<ActionAuthorizationDenied>();
    RegisterExceptionCaptureOf<GetVYDActionAuthorizationFailed>();
    return true;
  }();
  (void)registered;
}

}  // namespace

PKCS7SignaturePolicy::PKCS7SignaturePolicy(RevocationStore& revocations)
    : trusted_(NewX509Store()), revocations_(revocations) {}

PKCS7SignaturePolicy::~PKCS7SignaturePolicy() = default;

AutoX509Stack PKCS7SignaturePolicy::AuthorizeSigner(const VerifiedSigner& signer) {
  RegisterPolicyCaptures();
  CheckSignerInfo(signer.signerInfo);
  AutoX509Stack chain = BuildChain(trusted_.Get(), signer);
  // Revocation is checked over the built chain and before AuthorizeChain, so a subclass is not
  // asked about a chain this check refuses.
  CheckNotRevoked(chain.Get(), revocations_);
  AuthorizeChain({signer.certificate, signer.certificates, signer.signerInfo, chain.Get()});
  return chain;
}

void PKCS7SignaturePolicy::AddTrustedCertificate(X509* certificate) {
  trusted_.AddCertificateIfAbsent(certificate);
}

void PKCS7SignaturePolicy::ResetTrustedStore() {
  AutoX509_STORE replacement = NewX509Store();
  // Copied while the old store still exists; without it, a reset would undo an earlier
  // TolerateCertificateTimes.
  X509_STORE_set_verify_cb(replacement.Get(), X509_STORE_get_verify_cb(trusted_.Get()));
  trusted_ = std::move(replacement);
}

void PKCS7SignaturePolicy::TolerateCertificateTimes() {
  // Verification contexts take the callback from the store when they are initialized, so this
  // affects chains built afterwards.
  X509_STORE_set_verify_cb(trusted_.Get(), TolerateTimesCallback);
}

AutoX509Stack PKCS7SignaturePolicy::BuildChain(X509_STORE* trusted, const VerifiedSigner& signer) {
  return BuildCertificateChain(trusted, signer.certificate, signer.certificates,
                               kSMIMESigningPurpose);
}

void PKCS7SignaturePolicy::CheckSignerInfo(PKCS7_SIGNER_INFO*) {}
