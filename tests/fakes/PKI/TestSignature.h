#pragma once
#include <functional>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"

// Detached PKCS#7 signatures made for tests by libcrypto's own signing, as parents and sites make
// them. Starts OpenSSL when it has not started. Failures raise std::runtime_error naming the call.
// Threads: one thread signs one structure.

struct TestSigner {
  const CertificateAndKey& signer;
  const EVP_MD* digest;  // EVP_sha256() and the like
};

// A detached signature over the bytes (taken as they stand, no line-end conversion): one signer
// info per signer, in order, each with the signed attributes contentType, signingTime and
// messageDigest, and the certificates of the signers followed by `extraCertificates`. Before the
// signer infos are signed, `addAttributes` (when given) may add signed attributes to each
// (PKCS7_add_signed_attribute), told its index; `crls` are carried too.
AutoPKCS7 SignDetachedForTest(
    const std::string& content, const std::vector<TestSigner>& signers,
    const std::vector<X509*>& extraCertificates = {},
    const std::function<void(PKCS7_SIGNER_INFO*, std::size_t)>& addAttributes = {},
    const std::vector<X509_CRL*>& crls = {});
