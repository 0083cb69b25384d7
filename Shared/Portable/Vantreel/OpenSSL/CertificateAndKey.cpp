/*
 * Makes or reads a certificate with its private key, and shares such pairs by reference count.
 * Creation fills in a new certificate step by step and signs it at the end; both readers wrap
 * their input in a BIO and meet in ReadKeyThenCertificate. The creating and reading functions
 * check OpenSSL start-up first.
 */
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>

#include "Shared/Portable/Vantreel/OpenSSL/ASN1Times.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"

namespace {

// 3650 times 86400; leap days are not added, so the period ends a few days short of ten calendar
// years.
constexpr std::int64_t kSelfSignedValiditySeconds = 315360000;  // 3650 days

// Another reference to each object the source holds.
void ShareFrom(const CertificateAndKey& source, CertificateAndKey& target) noexcept {
  // References are taken before Reset drops the old ones. If the target already holds the same
  // object with a count of 1, it goes to 2 and back to 1, never to 0. A failed up-ref leaves that
  // member empty, as nothing may be thrown here.
  X509* const certificate = source.certificate.Get();
  EVP_PKEY* const key = source.key.Get();
  target.certificate.Reset(certificate != nullptr && X509_up_ref(certificate) == 1 ? certificate
                                                                                   : nullptr);
  target.key.Reset(key != nullptr && EVP_PKEY_up_ref(key) == 1 ? key : nullptr);
}

// The key with the empty pass phrase, then the certificate after it, from one BIO.
CertificateAndKey ReadKeyThenCertificate(const SingleBIO& bio) {
  CertificateAndKey result;
  // The BIO keeps its read position, so the certificate is looked for after the key. If that
  // second read throws, the result releases the key.
  result.key = ReadPrivateKeyPEM(bio.Get(), UText<UTF8>());
  result.certificate = ReadX509PEM(bio.Get());
  return result;
}

}  // namespace

SharedCertificateAndKey::SharedCertificateAndKey(const SharedCertificateAndKey& other) noexcept {
  ShareFrom(other, *this);
}

SharedCertificateAndKey& SharedCertificateAndKey::operator=(
    const SharedCertificateAndKey& other) noexcept {
  if (this != &other) {
    ShareFrom(other, *this);
  }
  return *this;
}

CertificateAndKey CreateSelfSignedCertificate(UText<UTF8> commonName) {
  RequireOpenSSLInitialized();
  CertificateAndKey result;
  result.key = GenerateRSAKey(4096);
  result.certificate = NewX509();
  X509* certificate = result.certificate.Get();
  SetX509NotBefore(certificate, ASN1TimeNow().Get());
  SetX509NotAfter(certificate, ASN1TimeFromNowPlus(kSelfSignedValiditySeconds).Get());
  SetX509PublicKey(certificate, result.key.Get());
  const AutoX509_NAME name = NewX509Name();
  AddX509NameEntry(name.Get(), NID_commonName, commonName);
  SetX509SubjectName(certificate, name.Get());
  SetX509IssuerName(certificate, name.Get());
  SetX509SerialNumber(certificate,
                      ASN1IntegerFromInt(PositiveSerialNumber(RandomSerialNumber())).Get());
  // Signing comes last because the signature covers the fields set above; changing one afterwards
  // would invalidate it.
  SignX509(certificate, result.key.Get(), SHA256Digest());
  return result;
}

CertificateAndKey ReadCertificateAndKeyFile(const FileLocation& file) {
  RequireOpenSSLInitialized();
  return ReadKeyThenCertificate(OpenFileBIO(file));
}

CertificateAndKey ReadCertificateAndKeyPEM(UText<UTF8> bytes) {
  RequireOpenSSLInitialized();
  // BIO_new_mem_buf takes an int length and treats a negative one as a request to measure up to a
  // NUL, so a size beyond INT_MAX must not reach the cast.
  if (bytes.Length() > static_cast<std::size_t>(INT_MAX)) {
    throw ReadPrivateKeyFailed();
  }
  // The memory BIO reads the caller's bytes in place, so they must stay valid until this returns.
  return ReadKeyThenCertificate(RequireObject<NewBIOFailed>(
      SingleBIO(BIO_new_mem_buf(bytes.begin(), static_cast<int>(bytes.Length())))));
}
