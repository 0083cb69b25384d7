/*
 * Collects the detached signatures of a message, finds which signers verify over its digests, and
 * turns a policy's answers into one verdict. Signatures are stored first; verification then
 * records each good signer twice, as pointers into a stored signature and as indexes that let a
 * copy find the same places again. Authorization walks those records and keeps the certificate
 * chains the policy returns. Failures on the way replace one another in a single rejection, which
 * matters only if the final check finds nothing accepted.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <exception>

#include "Shared/Portable/Vantreel/Exceptions/CaughtException.h"
#include "Shared/Portable/Vantreel/Exceptions/ExceptionCapture.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/PKCS7Calls.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/MultipleSignaturesAttribute.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/PKCS7SignaturePolicy.h"

namespace {

// The failures of verification keep their type as the rejection. Captures are tried newest first,
// so a base is registered before its subclasses.
void RegisterVerificationCaptures() {
  // The initialiser of a local static runs once, even with several threads, so later verifications
  // register nothing again. The comma expression runs the registrations from left to right and
  // yields the final true.
  static const bool registered =
      (RegisterExceptionCaptureOf<PKCS7SignatureVerifyFailed>(),
       RegisterExceptionCaptureOf<VerifyMultiSignaturesFailed>(),
       RegisterExceptionCaptureOf<DeserializePKCS7MultipleSignaturesAttributeFailed>(),
       RegisterExceptionCaptureOf<NewPKCS7MultipleSignaturesAttributeFailed>(),
       RegisterExceptionCaptureOf<InvalidHashAlgorithmNID>(), true);
  (void)registered;
}

// The type is tested first because d is a union, whose sign member may be read only for signed
// data.
bool IsDetachedSignedStructure(PKCS7* structure) {
  return OBJ_obj2nid(structure->type) == NID_pkcs7_signed && structure->d.sign != nullptr &&
         structure->d.sign->contents != nullptr && PKCS7_get_detached(structure) != 0;
}

}  // namespace

SignatureVerificationState::SignatureVerificationState() = default;

SignatureVerificationState::SignatureVerificationState(const SignatureVerificationState& other) {
  signatures_.reserve(other.signatures_.size());
  for (const AutoPKCS7& signature : other.signatures_) {
    signatures_.push_back(DuplicatePKCS7(signature.Get()));
  }
  positions_ = other.positions_;
  verified_.reserve(positions_.size());
  // The original's pointers lead into its own signatures, so each record is looked up afresh in
  // the duplicates, which stand in the same order. Position {1, 0, 2} becomes signer info 0 and
  // certificate 2 of the second copied signature.
  for (const Position& position : positions_) {
    PKCS7* signature = signatures_[position.signature].Get();
    stack_st_X509* certificates = signature->d.sign->cert;
    verified_.push_back(
        {sk_X509_value(certificates, position.certificate), certificates,
         sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(signature), position.signerInfo)});
  }
  accepted_.reserve(other.accepted_.size());
  for (const AutoX509Stack& chain : other.accepted_) {
    accepted_.push_back(CopyX509Stack(chain.Get()));
  }
}

SignatureVerificationState::~SignatureVerificationState() = default;

void SignatureVerificationState::Clear() noexcept {
  verified_.clear();
  positions_.clear();
  accepted_.clear();
  signatures_.clear();
}

void SignatureVerificationState::AddSignature(AutoPKCS7 signature, RevocationStore& revocations) {
  if (!signature || !IsDetachedSignedStructure(signature.Get())) {
    return;
  }
  // Merging comes before the move, which empties the local owner. If merging throws, the signature
  // is not kept.
  MergeSignatureCRLs(signature.Get(), signature.Get()->d.sign->cert, revocations);
  signatures_.push_back(std::move(signature));
}

void SignatureVerificationState::VerifySignatures(const HashSet& digests) {
  RegisterVerificationCaptures();
  verified_.clear();
  positions_.clear();
  for (std::size_t index = 0; index < signatures_.size(); ++index) {
    PKCS7* signature = signatures_[index].Get();
    const stack_st_X509* certificates = signature->d.sign->cert;
    const STACK_OF(PKCS7_SIGNER_INFO)* signerInfos = PKCS7_get_signer_info(signature);
    for (int signer = 0; signer < sk_PKCS7_SIGNER_INFO_num(signerInfos); ++signer) {
      PKCS7_SIGNER_INFO* signerInfo = sk_PKCS7_SIGNER_INFO_value(signerInfos, signer);
      // The search goes on after a match, so one signer info can yield several verified records
      // when several certificates share its issuer and serial. Without certificates the count is
      // not positive and nothing is tried.
      for (int certificate = 0; certificate < sk_X509_num(certificates); ++certificate) {
        if (SignerInfoMatchesCertificate(signerInfo, sk_X509_value(certificates, certificate))) {
          VerifySigner(index, signer, certificate, digests);
        }
      }
    }
  }
}

void SignatureVerificationState::VerifySigner(std::size_t index, int signer, int certificate,
                                              const HashSet& digests) {
  PKCS7* signature = signatures_[index].Get();
  stack_st_X509* certificates = signature->d.sign->cert;
  PKCS7_SIGNER_INFO* signerInfo =
      sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(signature), signer);
  X509* signerCertificate = sk_X509_value(certificates, certificate);
  const int digestNID = OBJ_obj2nid(signerInfo->digest_alg->algorithm);
  const OpenSSLHashReceiver* receiver = digests.Receiver(digestNID);
  if (receiver == nullptr || receiver->DigestStage() == nullptr) {
    return;  // the signed part was not digested with this signer's algorithm
  }
  try {
    // The name is looked up inside the try, so a failure here also rejects only this signer and
    // the loop in VerifySignatures goes on.
    const UText<UTF8> name = HashAlgorithmName(digestNID);
    if (!AuthorizedDigestAlgorithms::Instance().IsAllowedName(name)) {
      // The failure is wrapped directly with its type instead of being thrown, so it needs no
      // registered capture.
      Reject(std::make_unique<CaughtExceptionOfType<NoAuthorizedDigestAlgorithm>>(
          NoAuthorizedDigestAlgorithm(name)));
      return;
    }
    VerifyPKCS7Signature(receiver->DigestStage(), signature, signerInfo, signerCertificate);
    // Reached only when the signature itself has verified. A throw from either check skips the
    // insertions below, so the signer is not recorded.
    CheckMultipleSignatures(signature, signerInfo);
    verified_.push_back({signerCertificate, certificates, signerInfo});
    // The indexes repeat the record above in a form that does not depend on addresses; the copy
    // constructor rebuilds its pointers from them.
    positions_.push_back({index, signer, certificate});
  } catch (const std::exception&) {
    Reject(CaptureCurrentException());
  }
}

void SignatureVerificationState::AuthorizeSigners(SignatureAcceptancePolicy& policy) {
  // Policies derive virtually from the base, and a static_cast cannot go down from a virtual base.
  auto* const pkcs7Policy = dynamic_cast<PKCS7SignaturePolicy*>(&policy);
  if (pkcs7Policy == nullptr) {
    return;
  }
  accepted_.clear();
  for (const VerifiedSigner& signer : verified_) {
    try {
      AutoX509Stack chain = pkcs7Policy->AuthorizeSigner(signer);
      // A null chain means the signer is not accepted, but it sets no rejection. If every signer
      // ends this way and no failure was kept, RequireAcceptedSignature raises
      // NoAuthorizedSignature without a cause.
      if (chain) {
        accepted_.push_back(std::move(chain));
      }
    } catch (const std::exception&) {
      Reject(CaptureCurrentException());
    }
  }
}

void SignatureVerificationState::RequireAcceptedSignature() {
  // One accepted chain is enough: if the first of two signers fails and the second is accepted,
  // this returns and the first one's failure stays readable through Rejection.
  if (!verified_.empty() && !accepted_.empty()) {
    return;
  }
  if (rejection_) {
    // The move leaves the state without a rejection, so a second call with no verified signer
    // raises NoVerifiedSignature instead.
    throw NoAuthorizedSignature(std::shared_ptr<const CaughtException>(std::move(rejection_)));
  }
  if (verified_.empty()) {
    throw NoVerifiedSignature();
  }
  throw NoAuthorizedSignature();
}

// The vector belongs to the caller but the chains do not: its pointers hold until Clear, the next
// authorization or the end of the state.
std::vector<const stack_st_X509*> SignatureVerificationState::AcceptedChains() const {
  std::vector<const stack_st_X509*> chains;
  chains.reserve(accepted_.size());
  for (const AutoX509Stack& chain : accepted_) {
    chains.push_back(chain.Get());
  }
  return chains;
}

void SignatureVerificationState::Reject(std::unique_ptr<CaughtException> failure) noexcept {
  rejection_ = std::move(failure);
}
