/*
 * Signs content into a detached PKCS#7 structure through the wrappers, decodes and verifies it
 * again, and checks what the wrappers throw on misuse. Signing and verifying both pass the content
 * through a BIO chain, which computes the digest as the bytes go by. Ownership is tested too: a
 * wrapper that takes an object leaves the caller's holder empty, and a failed one leaves it
 * filled.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>

#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/PKCS7Calls.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"

namespace {

class PKCS7CallsTest : public TestCertificateTest {
 protected:
  AutoPKCS7_SIGNER_INFO SignerInfo() const {
    return NewSignerInfo(Certificate(), Key(), SHA256Digest());
  }

  // A detached signature of the content, DER-encoded, made through the wrappers.
  std::string DetachedSignature(const std::string& content) const {
    AutoPKCS7 structure = NewPKCS7();
    // The type comes first, because the content, certificate and signer are stored in the part of
    // the structure that the type selects.
    SetPKCS7Type(structure.Get(), kPKCS7SignedType);
    NewPKCS7Content(structure.Get(), kPKCS7DataType);
    SetPKCS7Detached(structure.Get(), true);
    AddPKCS7Certificate(structure.Get(), Certificate());
    AutoPKCS7_SIGNER_INFO signerInfo = SignerInfo();
    AddPKCS7Signer(structure.Get(), signerInfo);
    EXPECT_FALSE(signerInfo) << "the structure took the signer info";

    // A detached structure does not carry the content, so no output is given and the chain just
    // digests what is written.
    AutoBIO noOutput;
    const AutoBIO chain = PKCS7DataInit(structure.Get(), noOutput);
    EXPECT_EQ(BIO_write(chain.Get(), content.data(), static_cast<int>(content.size())),
              static_cast<int>(content.size()));
    // Finalising takes the digest from the chain and signs it, so it must follow the whole write
    // and precede the encoding.
    EXPECT_EQ(PKCS7_dataFinal(structure.Get(), chain.Get()), 1);

    const SingleBIO memory(BIO_new(BIO_s_mem()));
    WritePKCS7DER(memory.Get(), structure.Get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory.Get(), &data);
    // The data pointer refers to the BIO's own buffer, so the bytes are copied before the BIO is
    // released.
    return std::string(data, static_cast<std::size_t>(length));
  }

  // Decodes the signature, reads the content through it and checks the one signer.
  void Verify(const std::string& signature, const std::string& content) const {
    const SingleBIO encoded(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    const AutoPKCS7 structure(d2i_PKCS7_bio(encoded.Get(), nullptr));
    // A fatal assertion returns from this helper alone, which is why the caller wraps it in
    // EXPECT_NO_FATAL_FAILURE.
    ASSERT_TRUE(structure);
    EXPECT_NE(SignedContentOf(structure.Get()), nullptr);
    PKCS7_SIGNER_INFO* signerInfo =
        sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(structure.Get()), 0);
    EXPECT_TRUE(SignerInfoMatchesCertificate(signerInfo, Certificate()));

    AutoBIO input(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    const AutoBIO chain = PKCS7DataDecode(structure.Get(), nullptr, input, nullptr);
    EXPECT_FALSE(input) << "the chain took the input";
    char buffer[256];
    // The bytes read are discarded. Reading to the end is what feeds the digest, and stopping
    // early would leave it covering part of the content.
    while (BIO_read(chain.Get(), buffer, sizeof buffer) > 0) {
    }
    VerifyPKCS7Signature(chain.Get(), structure.Get(), signerInfo, Certificate());
  }
};

TEST_F(PKCS7CallsTest, ADetachedSignatureVerifiesOnlyOverItsContent) {
  const std::string signature = DetachedSignature("signed content\r\n");
  EXPECT_NO_FATAL_FAILURE(Verify(signature, "signed content\r\n"));
  // Decoding and the signer match still succeed here. The added "!" changes the digest, so it is
  // the last step that throws.
  EXPECT_THROW(Verify(signature, "signed content!\r\n"), PKCS7SignatureVerifyFailed);
}

TEST_F(PKCS7CallsTest, AFailedAddLeavesTheSignerInfoWithTheCaller) {
  AutoPKCS7 data = NewPKCS7();
  SetPKCS7Type(data.Get(), kPKCS7DataType);
  AutoPKCS7_SIGNER_INFO signerInfo = SignerInfo();
  EXPECT_THROW(AddPKCS7Signer(data.Get(), signerInfo), PKCS7AddSignerFailed);
  ASSERT_TRUE(signerInfo);
  EXPECT_TRUE(SignerInfoMatchesCertificate(signerInfo.Get(), Certificate()));

  EXPECT_THROW(SignedContentOf(data.Get()), WrongPKCS7Type);
  EXPECT_THROW(SetPKCS7Type(data.Get(), 99), PKCS7SetTypeFailed);
  // This certificate shares the key but not the identity. Signer info names its certificate by
  // issuer and serial number, so an equal key is not enough for a match.
  const AutoX509 other = CertificateForTest(Key(), "other", 9);
  EXPECT_FALSE(SignerInfoMatchesCertificate(signerInfo.Get(), other.Get()));
  EXPECT_THROW(NewSignerInfo(Certificate(), GenerateRSAKey(1024).Get(), SHA256Digest()),
               CertificateDoesNotMatchPrivateKey);
}

}  // namespace
