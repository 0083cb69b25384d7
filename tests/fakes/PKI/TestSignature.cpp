/*
 * Signs in three stages: an empty partial structure, then signers, certificates and CRLs added to
 * it, then one final step that digests the content and signs. The order matters, because signed
 * attributes must be in place before the signatures over them are made.
 */
#include "tests/fakes/PKI/TestSignature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include "tests/fakes/PKI/TestPKISupport.h"

AutoPKCS7 SignDetachedForTest(
    const std::string& content, const std::vector<TestSigner>& signers,
    const std::vector<X509*>& extraCertificates,
    const std::function<void(PKCS7_SIGNER_INFO*, std::size_t)>& addAttributes,
    const std::vector<X509_CRL*>& crls) {
  StartOpenSSLOnce();
  // PKCS7_PARTIAL puts off signing until PKCS7_final, and PKCS7_NOSMIMECAP leaves out the S/MIME
  // capabilities attribute.
  constexpr int kFlags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_PARTIAL | PKCS7_NOSMIMECAP;
  // The BIO reads the caller's bytes in place, so `content` has to stay unchanged until
  // PKCS7_final has read them.
  const SingleBIO data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  Require(data.Get() != nullptr, "BIO_new_mem_buf");
  AutoPKCS7 signature(PKCS7_sign(nullptr, nullptr, nullptr, data.Get(), kFlags));
  Require(signature.Get() != nullptr, "PKCS7_sign");
  for (std::size_t index = 0; index < signers.size(); ++index) {
    const TestSigner& signer = signers[index];
    PKCS7_SIGNER_INFO* signerInfo =
        PKCS7_sign_add_signer(signature.Get(), signer.signer.certificate.Get(),
                              signer.signer.key.Get(), signer.digest, kFlags);
    Require(signerInfo != nullptr, "PKCS7_sign_add_signer");
    if (addAttributes) {
      addAttributes(signerInfo, index);
    }
  }
  // libcrypto takes its own reference to each certificate and CRL, so the caller keeps its own.
  for (X509* certificate : extraCertificates) {
    Require(PKCS7_add_certificate(signature.Get(), certificate), "PKCS7_add_certificate");
  }
  for (X509_CRL* crl : crls) {
    Require(PKCS7_add_crl(signature.Get(), crl), "PKCS7_add_crl");
  }
  Require(PKCS7_final(signature.Get(), data.Get(), kFlags), "PKCS7_final");
  // Signing a detached structure queues libcrypto's complaint about its empty content; the code
  // under test must not find it in the queue.
  ERR_clear_error();
  return signature;
}
