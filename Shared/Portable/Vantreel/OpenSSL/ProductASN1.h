#pragma once
#include <openssl/asn1t.h>
#include <openssl/x509.h>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

// The ASN.1 types of the relay's own values, for this folder's .cpp files only (it includes
// OpenSSL): libcrypto 3 dropped the SET OF encoder and made the CRL body opaque, so these are
// written as templates and encoded with ASN1_item_i2d / decoded with ASN1_item_d2i.

// A CRL body (TBSCertList), the value of the "VYD Indirect Revocation List" extension:
//   SEQUENCE { version INTEGER OPTIONAL, signature AlgorithmIdentifier, issuer Name,
//              thisUpdate Time, nextUpdate Time OPTIONAL,
//              revokedCertificates SEQUENCE OF RevokedCertificate OPTIONAL,
//              crlExtensions [0] EXPLICIT Extensions OPTIONAL }
// Its revoked entries are libcrypto's X509_REVOKED, read with libcrypto's getters.
struct VYD_X509_CRL_INFO_st {
  ASN1_INTEGER* version;
  X509_ALGOR* signature;
  X509_NAME* issuer;
  ASN1_TIME* lastUpdate;
  ASN1_TIME* nextUpdate;
  STACK_OF(X509_REVOKED) * revoked;
  STACK_OF(X509_EXTENSION) * extensions;
};
DECLARE_ASN1_ITEM(VYD_X509_CRL_INFO)

// [1] IMPLICIT SET OF Certificate: the "VYD CRL Supporting Certificates" value, a STACK_OF(X509).
DECLARE_ASN1_ITEM(VYD_CRL_SUPPORTING_CERTIFICATES)
// [1] IMPLICIT SET OF CertificateList: a set of CRLs (the revocation store's file), a
// STACK_OF(X509_CRL). Encoding sorts the elements by their bytes, as DER asks of a SET OF.
DECLARE_ASN1_ITEM(VYD_CRL_SET)
