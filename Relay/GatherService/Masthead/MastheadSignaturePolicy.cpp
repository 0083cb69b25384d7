/*
 * Decides whether the certificate chain behind a masthead's signature fits the masthead's headers.
 * Prepare must run first: it sets the trusted roots and notes the headers and the accepted kinds.
 * AuthorizeChain then tries the consumer, enterprise and action rules in turn, skipping kinds not
 * asked for, and the first that agrees ends the check. Each rule tests the chain's length, then
 * the registrar's name below the root against the client settings, then the site's certificate
 * against the headers.
 */
#include "Relay/GatherService/Masthead/MastheadSignaturePolicy.h"

#include <openssl/x509.h>

#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/MastheadHeaders.h"
#include "Relay/GatherService/Masthead/MastheadRegistrarNames.h"
#include "Shared/Portable/Vantreel/Exceptions/ExceptionCapture.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateChains.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

// A missing chain counts as 0 certificates, so the length tests refuse it before any certificate
// is read.
int ChainLength(const stack_st_X509* chain) { return chain == nullptr ? 0 : sk_X509_num(chain); }

// The signer's certificate comes first in the chain. Call this only after the length test, as an
// index beyond the chain gives null.
X509* Signer(const stack_st_X509* chain) { return sk_X509_value(chain, 0); }

// A registrar name or prefix that is not configured matches nothing.
bool BeginsWithName(UText<UTF8> text, UText<UTF8> prefix) {
  // Every text begins with the empty prefix, so without the first test an absent setting would
  // admit any registrar.
  return !prefix.IsEmpty() && StartsWithBytes(text, prefix);
}

}  // namespace

SignatureAcceptancePolicy& MastheadSignaturePolicy::Prepare(const MastheadHeaders& headers,
                                                            std::uint32_t kinds) {
  // The legacy root is trusted only while SHA-1 is an allowed digest; the current root is added in
  // either case.
  if (AuthorizedDigestAlgorithms::Instance().IsAllowedName("sha1")) {
    AddTrustedCertificate(LegacyRootCertificate().Get());
  }
  AddTrustedCertificate(CurrentRootCertificate().Get());
  TolerateCertificateTimes();
  // Only the address is kept, so the headers must outlive every AuthorizeChain call that follows.
  headers_ = &headers;
  kinds_ = kinds;
  return *this;
}

void MastheadSignaturePolicy::AuthorizeChain(const SignerChain& signer) {
  // The static initialiser registers the exception type once per process, on the first call and so
  // before the throw below can happen.
  static const bool registered = [] {
    RegisterExceptionCaptureOf<UnacceptableMastheadType>();
    return true;
  }();
  (void)registered;
  if ((kinds_ & kConsumerMasthead) != 0) {
    ConsumerMastheadSignaturePolicy consumer;
    consumer.SetHeaders(*headers_);
    if (consumer.Authorize(signer.chain)) {
      return;
    }
  }
  if ((kinds_ & kEnterpriseMasthead) != 0) {
    EnterpriseMastheadSignaturePolicy enterprise;
    enterprise.SetHeaders(*headers_);
    if (enterprise.Authorize(signer.chain)) {
      return;
    }
  }
  // One shared bit is enough to try the action rule. When kinds_ selects none of the three rules,
  // every chain ends in the exception.
  if ((kinds_ & kActionMastheadBits) != 0) {
    ActionMastheadSignaturePolicy action;
    action.SetHeaders(*headers_);
    if (action.Authorize(signer.chain)) {
      return;
    }
  }
  throw UnacceptableMastheadType();
}

bool ConsumerMastheadSignaturePolicy::Authorize(const stack_st_X509* chain) {
  const int length = ChainLength(chain);
  // Counted from the root, the site's certificate is the signer itself in a chain of 3, but the
  // signer's issuer in a chain of 4.
  if (length != 3 && length != 4) {
    return false;
  }
  const MastheadRegistrarNames names = ReadMastheadRegistrarNames();
  X509* belowRoot = ChainCertificateBelowRoot(chain);
  X509* site = ChainCertificateTwoBelowRoot(chain);
  // An unset name is refused before the comparison, since it would otherwise equal an empty common
  // name.
  if (belowRoot == nullptr || site == nullptr || names.consumerRegistrationName.IsEmpty() ||
      SubjectCommonName(belowRoot).Text() != names.consumerRegistrationName.Text()) {
    return false;
  }
  const MastheadHeaders& headers = Headers();
  return SubjectGatherURL(site).Text() == headers.gatherURL.Text() &&
         SubjectSitename(site).Text() == headers.siteName.Text() &&
         SubjectOrganizationName(site).Text() == headers.organization.Text();
}

// Here the signer must carry the same site name, gather URL and organization as the headers, byte
// for byte.
bool EnterpriseMastheadSignaturePolicy::Authorize(const stack_st_X509* chain) {
  if (ChainLength(chain) != 3) {
    return false;
  }
  const MastheadRegistrarNames names = ReadMastheadRegistrarNames();
  if (!BeginsWithName(SubjectCommonName(ChainCertificateBelowRoot(chain)).Text(),
                      names.enterpriseRegistrarPrefix.Text())) {
    return false;
  }
  X509* signer = Signer(chain);
  const MastheadHeaders& headers = Headers();
  if (SubjectSitename(signer).Text() != headers.siteName.Text() ||
      SubjectGatherURL(signer).Text() != headers.gatherURL.Text() ||
      SubjectOrganizationName(signer).Text() != headers.organization.Text()) {
    return false;
  }
  // The fields are known to be equal by now, so testing the headers also rules out a certificate
  // whose fields are empty.
  if (headers.organization.IsEmpty() || headers.gatherURL.IsEmpty() ||
      headers.siteName.IsEmpty()) {
    return false;
  }
  return CertificateSerialNumber(signer) != 0;
}

// Unlike the other two rules, this one ties the certificate to the host of the gather URL, not to
// the whole URL or the site name. Either of the two registrar prefixes is enough.
bool ActionMastheadSignaturePolicy::Authorize(const stack_st_X509* chain) {
  if (ChainLength(chain) != 3) {
    return false;
  }
  const MastheadRegistrarNames names = ReadMastheadRegistrarNames();
  const CopiedUString<UTF8> registrar = SubjectCommonName(ChainCertificateBelowRoot(chain));
  if (!BeginsWithName(registrar.Text(), names.actionRegistrarPrefix1.Text()) &&
      !BeginsWithName(registrar.Text(), names.actionRegistrarPrefix2.Text())) {
    return false;
  }
  X509* signer = Signer(chain);
  const CopiedUString<UTF8> server = SubjectServer(signer);
  if (server.IsEmpty()) {
    return false;
  }
  const URLInfo gatherURL(Headers().gatherURL.Text());
  if (!gatherURL.HasAuthority()) {
    return false;
  }
  const UText<UTF8> host = gatherURL.Host();
  // Letter case is ignored, so a server "relay" fits the host "RELAY", but the whole host must
  // match, not just its beginning.
  if (host.IsEmpty() || !TextEqualsIgnoringCase(host, server.Text())) {
    return false;
  }
  // The organization need only be present; it is not compared with the headers.
  if (SubjectOrganizationName(signer).IsEmpty()) {
    return false;
  }
  return CertificateSerialNumber(signer) != 0;
}
