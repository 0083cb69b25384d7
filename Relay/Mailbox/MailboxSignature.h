#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

class OpenSSLHashValue;

// The detached PKCS#7 signature of a mailbox's directory list, rebuilt from what the relay stores
// of it: the signer's encrypted digest, its digest algorithm and its certificate. No private key
// is involved; a client verifies the rebuilt structure against the listing that MailboxDirList
// writes. Requires OpenSSL start-up. Threads: pure functions; the objects are the caller's.
class MailboxSignature {
 public:
  // A signedData structure over detached data content, holding the certificate and one signer info
  // for it with the digest algorithm, the signature algorithm of the certificate's public key, the
  // signed attributes contentType (data), signingTime (the timestamp in whole seconds, UTCTime up to
  // 2049), messageDigest (the listing's `digest`) and "VYD Intended Site" (MailboxSiteName of the
  // computer) in DER order, and `signature` as its encrypted digest. Each failing call raises the
  // class named after it (CreatePKCS7Failed, PKCS7SetTypeFailed, PKCS7ContentNewFailed,
  // PKCS7AddCertificateFailed, SetSignerInfoFailed, PKCS7AddSignerFailed, ...); partly built objects
  // are freed.
  static AutoPKCS7 Rebuild(std::uint64_t computerID, Time timestamp, const OpenSSLHashValue& digest,
                           const EVP_MD* digestAlgorithm, X509* certificate,
                           UText<UTF8> signature);
};
