#pragma once

// The libcrypto types that the cryptography layer's headers name, declared as libcrypto's own
// headers declare them, so that the folders above use them without including OpenSSL. The
// layer's .cpp files include the real headers; the declarations agree with them.

typedef struct x509_st X509;
typedef struct X509_name_st X509_NAME;
typedef struct X509_crl_st X509_CRL;
typedef struct x509_store_st X509_STORE;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct bio_st BIO;
typedef struct asn1_string_st ASN1_INTEGER;
typedef struct asn1_string_st ASN1_TIME;
typedef struct pkcs7_st PKCS7;
typedef struct pkcs7_signed_st PKCS7_SIGNED;
typedef struct pkcs7_signer_info_st PKCS7_SIGNER_INFO;
typedef struct pkcs7_recip_info_st PKCS7_RECIP_INFO;
// STACK_OF(X509).
struct stack_st_X509;
