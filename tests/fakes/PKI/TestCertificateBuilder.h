#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"

// Certificates, keys and names made for tests. Everything here starts OpenSSL (outside FIPS mode)
// when it has not started yet. Failures raise the cryptography layer's classes (Errors.h), or
// std::runtime_error for a libcrypto call that has no class of its own. Threads: one thread builds
// one certificate; the results are the caller's.

enum class TestKeyKind {
  kECP256,   // quick to make: the default
  kRSA2048,  // for what needs RSA, as PKCS#7 recipients
};
// A new key pair.
AutoEVP_PKEY NewTestKey(TestKeyKind kind = TestKeyKind::kECP256);
// Another reference to the same key (EVP_PKEY_up_ref).
AutoEVP_PKEY ShareTestKey(EVP_PKEY* key);

// One entry of a distinguished name: the NID, its value and the ASN.1 string type of the value
// (V_ASN1_UTF8STRING 12, V_ASN1_PRINTABLESTRING 19, V_ASN1_IA5STRING 22 ...), stored as given.
struct TestNameEntry {
  std::int32_t nid;
  std::string value;
  std::int32_t type = 12;
  // 0 starts a relative distinguished name of its own (the usual); -1 joins the previous entry's
  // (X509_NAME_add_entry's `set`).
  std::int32_t set = 0;
};
inline constexpr std::int32_t kNameNID = 173;  // the "name" attribute (2.5.4.41)
// A name of the entries, in order.
AutoX509_NAME TestName(const std::vector<TestNameEntry>& entries);

// DER of an OCTET STRING holding the bytes (the value of the role extensions and of the intended
// site attribute).
std::string OctetStringDER(const std::string& bytes);
// The certificate's DER encoding.
std::string CertificateDER(X509* certificate);
// PEM texts of a certificate and of a private key (PKCS#8, not encrypted), for tests that write
// credential files.
std::string CertificatePEM(X509* certificate);
std::string PrivateKeyPEM(EVP_PKEY* key);

// Makes one X509 v3 certificate. Defaults: a new EC P-256 key, serial 1, valid from a day ago for
// ten years, a subject key identifier (SHA-1 of the key), self-signed with sha256 unless IssuedBy
// names an issuer, and then an authority key identifier holding the issuer's key identifier.
//   CertificateAndKey leaf = TestCertificateBuilder()
//       .Subject({{13, "Leaf"}}).Serial(7).IssuedBy(ca).Build();
class TestCertificateBuilder {
 public:
  TestCertificateBuilder();
  ~TestCertificateBuilder();
  TestCertificateBuilder(const TestCertificateBuilder&) = delete;
  TestCertificateBuilder& operator=(const TestCertificateBuilder&) = delete;

  TestCertificateBuilder& Subject(const std::vector<TestNameEntry>& entries);
  TestCertificateBuilder& Subject(X509_NAME* name);
  TestCertificateBuilder& Serial(std::int64_t serial);
  // The subject's key: a new one of the kind, or a reference to an existing key (a re-issue).
  TestCertificateBuilder& NewKey(TestKeyKind kind);
  TestCertificateBuilder& Key(EVP_PKEY* key);
  // Validity in seconds from now (negative: in the past).
  TestCertificateBuilder& ValidFromNow(std::int64_t notBeforeSeconds, std::int64_t notAfterSeconds);
  // Expired: valid from two years ago until one year ago.
  TestCertificateBuilder& Expired();
  // Signed by the issuer's key, issuer name its subject, authority key identifier its key
  // identifier. The issuer must outlive Build.
  TestCertificateBuilder& IssuedBy(const CertificateAndKey& issuer);
  // Overrides, applied after IssuedBy: another issuer name; another signing key (a bad signature).
  TestCertificateBuilder& IssuerName(X509_NAME* name);
  TestCertificateBuilder& SigningKey(EVP_PKEY* key);
  // The authority key identifier also names the issuer's issuer and serial (IssuedBy needed).
  TestCertificateBuilder& AuthorityIssuerAndSerial();
  TestCertificateBuilder& WithoutAuthorityKeyIdentifier();
  TestCertificateBuilder& WithoutSubjectKeyIdentifier();
  // A CA: critical basicConstraints CA:TRUE and keyUsage keyCertSign, cRLSign, digitalSignature.
  TestCertificateBuilder& CA();
  // An extension in OpenSSL's configuration syntax (X509V3_EXT_nconf_nid), such as
  // (85, "DNS:localhost,IP:127.0.0.1") for subjectAltName or (126, "serverAuth") for
  // extendedKeyUsage.
  TestCertificateBuilder& Extension(std::int32_t nid, const std::string& value,
                                    bool critical = false);
  // An extension of the object with the DER value as it stands.
  TestCertificateBuilder& ExtensionDER(std::int32_t nid, const std::string& der,
                                       bool critical = false);
  // The signing digest (default sha256).
  TestCertificateBuilder& Digest(const EVP_MD* digest);

  // The certificate and the subject's key. The builder can build again.
  CertificateAndKey Build();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A computer's certificate as the deployment's key exchange issues it: subject
// "CN={commonName}, name=ComputerID:{computerID}", no extended key usage and no host (neither
// subjectAltName nor "Server:"), issued by `issuer` with a new key; a renewal is another one of
// the same ComputerID.
CertificateAndKey TestComputerCertificate(const std::string& commonName, std::uint64_t computerID,
                                          std::int64_t serial, const CertificateAndKey& issuer);
