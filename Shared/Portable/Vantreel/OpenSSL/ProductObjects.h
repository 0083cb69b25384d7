#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The product's ASN.1 objects: certificate and CRL extensions and signed attributes of PKCS#7
// signers that libcrypto does not know. They lie under one arc A = 1.3.6.1.4.1.E, E being
// kProductEnterpriseNumber; each object is added to libcrypto's tables the first time it is asked
// for, and the extensions whose values libcrypto decodes get an extension method then too.
//
//   object                              OID      value
//   "VYD Indirect Revocation List"      A.4      CRL extension: a CRL body (TBSCertList)
//   "VYD Action Authorized"             A.5      signed attribute: BOOLEAN
//   "VYD Role"                          A.6      parent of the two role extensions only
//   "VYD Custom Site Owner"             A.6.1    certificate extension: OCTET STRING (site name)
//   "VYD Custom Site User"              A.6.2    certificate extension: OCTET STRING (site name)
//   "VYD CRL Supporting Certificates"   A.7      CRL extension: [1] IMPLICIT SET OF Certificate
//   "VYD Intended Site"                 A.9      signed attribute: OCTET STRING (site text)
//   "id-smime-aa-multipleSignatures"    1.2.840.113549.1.9.16.2.28
// Short names are the long names in lower case, except the last, whose names are one.
// Requires OpenSSL start-up. Threads: any thread; one lock serialises the additions, so two
// threads asking for one object add it once.

// E of the arc: three base-128 bytes in DER, so A's content is 8 bytes.
inline constexpr std::uint32_t kProductEnterpriseNumber = 50207;

// One object as it is added to libcrypto: its names and the content bytes of its OID. A
// description lives for the process; its NID is reserved (OBJ_new_nid) when it is first
// registered.
struct OpenSSLObjectDescription {
  const char* shortName;
  const char* longName;
  std::vector<unsigned char> content;
};

// Adds the description's object to libcrypto's tables unless this process already did, and
// returns its NID. AddObjectToOpenSSLTablesFailed when libcrypto refuses it (the next call tries
// again).
int RegisterOpenSSLObject(const OpenSSLObjectDescription& description);

// The objects, each registered at its first call; the result is the NID.
int IndirectRevocationListObject();
int ActionAuthorizedObject();
int CRLSupportingCertificatesObject();
int IntendedSiteObject();
// "VYD Role" first, then the object itself.
int CustomSiteOwnerObject();
int CustomSiteUserObject();
int MultipleSignaturesObject();

// The extensions whose values libcrypto decodes (X509_get_ext_d2i, X509_CRL_get_ext_d2i,
// X509_CRL_add1_ext_i2d): each registers its object and, once per process, its extension method
// (X509V3_EXT_add), and returns the NID. A method that cannot be added raises
// RegisterX509ExtensionType_Failed and stays unregistered until a later call succeeds.
int IndirectRevocationListExtension();     // value: VYD_X509_CRL_INFO
int CRLSupportingCertificatesExtension();  // value: STACK_OF(X509)
int CustomSiteOwnerExtension();            // value: ASN1_OCTET_STRING
int CustomSiteUserExtension();             // value: ASN1_OCTET_STRING

// How many objects this process has added to libcrypto's tables so far.
std::size_t ObjectAdditionsForTest();
