/*
 * Assembles a PKCS#7 signedData structure from stored parts: the container with its certificate
 * first, then the signed attributes, and last a signer info that carries the stored signature over
 * them.
 */
#include "Relay/Mailbox/MailboxSignature.h"

#include "Relay/SiteNames/SiteNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/PKCS7Calls.h"
#include "Shared/Portable/Vantreel/OpenSSL/SignedAttributes.h"

AutoPKCS7 MailboxSignature::Rebuild(std::uint64_t computerID, Time timestamp,
                                    const OpenSSLHashValue& digest,
                                    const EVP_MD* digestAlgorithm, X509* certificate,
                                    UText<UTF8> signature) {
  AutoPKCS7 structure = NewPKCS7();
  SetPKCS7Type(structure.Get(), kPKCS7SignedType);
  NewPKCS7Content(structure.Get(), kPKCS7DataType);
  SetPKCS7Detached(structure.Get(), true);
  AddPKCS7Certificate(structure.Get(), certificate);

  AutoX509_ATTRIBUTEStack attributes =
      SignedAttributesForSigning(kPKCS7DataType, timestamp, digest);
  // The site attribute has to be in the set before the encoding below, or the sort would miss it
  // and the signature would not match.
  PushX509Attribute(attributes.Get(), IntendedSiteAttribute(MailboxSiteName(computerID).Text()));
  // Encoding sorts the set into DER order, the order in which the signer's attributes were signed.
  static_cast<void>(EncodeSignedAttributes(attributes.Get()));

  AutoPKCS7_SIGNER_INFO signerInfo =
      SignerInfoForSignature(certificate, digestAlgorithm, attributes.Get(), signature);
  AddPKCS7Signer(structure.Get(), signerInfo);
  return structure;
}
