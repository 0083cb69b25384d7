#pragma once

// The libcrypto types that the cryptography layer's headers name, declared as libcrypto's own
// headers declare them, so that the folders above use them without including OpenSSL. The
// layer's .cpp files include the real headers; the declarations agree with them.

typedef struct x509_st X509;
typedef struct X509_name_st X509_NAME;
typedef struct X509_crl_st X509_CRL;
typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;
typedef struct asn1_string_st ASN1_INTEGER;
typedef struct asn1_string_st ASN1_TIME;
typedef struct pkcs7_st PKCS7;
typedef struct pkcs7_signed_st PKCS7_SIGNED;
typedef struct pkcs7_signer_info_st PKCS7_SIGNER_INFO;
typedef struct pkcs7_recip_info_st PKCS7_RECIP_INFO;
// libssl's context and connection.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_object_st X509_OBJECT;
typedef struct x509_attributes_st X509_ATTRIBUTE;
typedef struct AUTHORITY_KEYID_st AUTHORITY_KEYID;
typedef struct asn1_string_st ASN1_OCTET_STRING;
// STACK_OF(X509), STACK_OF(X509_CRL), STACK_OF(X509_ATTRIBUTE).
struct stack_st_X509;
struct stack_st_X509_CRL;
struct stack_st_X509_ATTRIBUTE;
// The body of a CRL (TBSCertList), the relay's own type (CRLBodyASN1.h): libcrypto 3 keeps its
// X509_CRL_INFO opaque.
typedef struct VYD_X509_CRL_INFO_st VYD_X509_CRL_INFO;
