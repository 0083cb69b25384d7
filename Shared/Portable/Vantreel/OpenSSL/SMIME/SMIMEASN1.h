#pragma once
#include <openssl/asn1t.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

// The ASN.1 types of signed and encrypted content that libcrypto has no template for, for this
// folder's .cpp files and its tests only (it includes OpenSSL).

// The hash of a signer's signed attributes, carried inside a multiple-signatures attribute:
//   SEQUENCE { algID AlgorithmIdentifier, hash OCTET STRING }
struct PKCS7_SIGNED_ATTRS_HASH {
  X509_ALGOR* algID;
  ASN1_OCTET_STRING* hash;
};
DECLARE_ASN1_FUNCTIONS(PKCS7_SIGNED_ATTRS_HASH)

// The value of the multiple-signatures attribute (id-smime-aa-multipleSignatures), by which one
// signer names another signature of the same message:
//   SEQUENCE { bodyHashAlg AlgorithmIdentifier, signAlg AlgorithmIdentifier,
//              signAttrsHash OCTET STRING (the DER of a PKCS7_SIGNED_ATTRS_HASH) }
struct PKCS7_MULTIPLE_SIGNATURES {
  X509_ALGOR* bodyHashAlg;
  X509_ALGOR* signAlg;
  ASN1_OCTET_STRING* signAttrsHash;
};
DECLARE_ASN1_FUNCTIONS(PKCS7_MULTIPLE_SIGNATURES)

// SET OF RecipientInfo, the recipient infos of an enveloped structure as a STACK_OF
// (PKCS7_RECIP_INFO); encoding sorts them as DER asks.
DECLARE_ASN1_ITEM(VYD_RECIPIENT_INFOS)
