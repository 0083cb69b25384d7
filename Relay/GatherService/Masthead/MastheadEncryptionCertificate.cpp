/*
 * Extracts the certificate a masthead carries for encryption and checks it for revocation. The
 * masthead text runs through the signed-message reader, which yields the signature state and the
 * byte ranges of the parts; the certificate's range is then cut out of the same text and parsed as
 * PEM. The file and action-site variants wrap this path, adding where the text comes from and what
 * a missing certificate means.
 */
#include "Relay/GatherService/Masthead/MastheadEncryptionCertificate.h"

#include <climits>

#include <openssl/bio.h>

#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/MastheadHeaderSetMaker.h"
#include "Relay/GatherService/Masthead/MastheadHeaders.h"
#include "Relay/GatherService/Masthead/MastheadPartLocator.h"
#include "Relay/GatherService/Masthead/MastheadSignaturePolicy.h"
#include "Relay/GatherService/Masthead/ReadSignedMastheadMessage.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Files/TextFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptionCertificateRevocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"

namespace {

AutoX509 CertificateFromPEM(UText<UTF8> text) {
  // BIO_new_mem_buf takes an int and reads a negative length as NUL-terminated text, so a longer
  // text must be refused before the cast.
  if (text.Length() > static_cast<std::size_t>(INT_MAX)) {
    throw PEMReadX509Failed();
  }
  // The BIO reads the caller's bytes in place, so the text must stay alive until the parse is
  // done.
  const SingleBIO memory(BIO_new_mem_buf(text.begin(), static_cast<int>(text.Length())));
  if (memory.Get() == nullptr) {
    throw NewBIOFailed();
  }
  return ReadX509PEM(memory.Get());
}

}  // namespace

AutoX509 ReadMastheadEncryptionCertificate(UText<UTF8> masthead, SignatureVerificationState& state,
                                           RevocationStore& revocations) {
  MastheadHeaders headers;
  MastheadSignaturePolicy policy(revocations);
  SignatureAcceptancePolicy& acceptance = policy.Prepare(headers, kSiteMastheadKinds);
  MastheadHeaderSetMaker headerMaker(IgnoreDataReceiver::Instance());
  headerMaker.SetOutput(headers, 2);
  MastheadPartLocations locations;
  MastheadPartLocator parts;
  parts.SetOutput(locations);
  ReadSignedMastheadMessageFromRange(masthead, headerMaker, parts, state, acceptance);

  const MastheadPartLocations::Range range = locations.encryptionCertificate;
  // The offsets count from the start of the masthead text. An empty or reversed range, such as
  // begin 0 and end 0, counts as no certificate, and an end past the text is refused before a
  // pointer is formed from it.
  if (range.end <= range.begin || range.end > masthead.Length()) {
    throw NoEncryptionCertificateFound();
  }
  AutoX509 certificate =
      CertificateFromPEM(UText<UTF8>(masthead.begin() + range.begin, masthead.begin() + range.end));
  // Must follow the signed read, which fills the state whose chains this check uses.
  CheckEncryptionCertificateRevocation(certificate.Get(), state, revocations);
  return certificate;
}

AutoX509 GetEncryptionCertificate(const FileLocation& masthead, RevocationStore& revocations) {
  // This named copy owns the bytes that the reader and the PEM parse see only as views.
  const CopiedUString<UTF8> text = ReadTextFile(masthead, "UTF-8");
  SignatureVerificationState state;
  return ReadMastheadEncryptionCertificate(text.Text(), state, revocations);
}

AutoX509 ActionSiteEncryptionCertificate(RevocationStore& revocations) {
  try {
    return GetEncryptionCertificate(ActionSiteMastheadPath(), revocations);
  } catch (const NoEncryptionCertificateFound&) {
    return AutoX509();
  }
}
