/*
 * Makes certificates with their keys for tests, along with the names, keys and encodings these
 * need. The builder's setters record choices in State, and Build turns them into an X.509 v3
 * certificate: names, validity and public key first, then the extensions, then the signature, and
 * last a fresh decoding. An issuer given to the builder supplies the issuer name, the authority
 * key identifier and the signing key, though the name and the key can each be replaced alone;
 * without an issuer the certificate signs itself. Issuers are borrowed until Build, while names
 * are copied and keys are shared by reference count.
 */
#include "tests/fakes/PKI/TestCertificateBuilder.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/ASN1Times.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "tests/fakes/PKI/TestPKISupport.h"

namespace {

// The subject key identifier of a key: the SHA-1 of its public key bits.
void AddSubjectKeyIdentifier(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Hashes the public key already set on the certificate, so Build must set the key before it
  // calls this.
  Require(X509_pubkey_digest(certificate, EVP_sha1(), digest, &length), "X509_pubkey_digest");
  ASN1_OCTET_STRING* identifier = ASN1_OCTET_STRING_new();
  Require(identifier != nullptr && ASN1_OCTET_STRING_set(identifier, digest, length),
          "ASN1_OCTET_STRING_set");
  const int added =
      X509_add1_ext_i2d(certificate, NID_subject_key_identifier, identifier, 0, X509V3_ADD_REPLACE);
  ASN1_OCTET_STRING_free(identifier);
  Require(added, "X509_add1_ext_i2d");
}

// What `write` puts into a memory BIO, as text.
template <class Write>
std::string PEMText(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  Require(bio != nullptr && write(bio) == 1, "PEM_write_bio");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

// Takes ownership of the extension. Null is accepted and fails the check below, so callers can
// pass the result of a create call straight in. The extension is appended, never replacing one
// with the same NID.
void AddExtensionObject(X509* certificate, X509_EXTENSION* extension) {
  const int added = extension != nullptr && X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  Require(added, "X509_add_ext");
}

}  // namespace

// Makes a new key at each call; a kind other than kRSA2048 gives a P-256 key.
AutoEVP_PKEY NewTestKey(TestKeyKind kind) {
  StartOpenSSLOnce();
  if (kind == TestKeyKind::kRSA2048) {
    return GenerateRSAKey(2048);
  }
  AutoEVP_PKEY key(EVP_EC_gen("P-256"));
  Require(static_cast<bool>(key), "EVP_EC_gen");
  return key;
}

// A second owner of the same key, not a copy: both see the same EVP_PKEY, which lives until the
// last reference is released.
AutoEVP_PKEY ShareTestKey(EVP_PKEY* key) {
  Require(key != nullptr && EVP_PKEY_up_ref(key) == 1, "EVP_PKEY_up_ref");
  return AutoEVP_PKEY(key);
}

AutoX509_NAME TestName(const std::vector<TestNameEntry>& entries) {
  StartOpenSSLOnce();
  AutoX509_NAME name = NewX509Name();
  for (const TestNameEntry& entry : entries) {
    // The length is passed, so zero bytes inside a value are kept. The -1 appends the entry at the
    // end; `set` 0 starts a new relative name, and -1 joins the entry to the one before it.
    Require(X509_NAME_add_entry_by_NID(name.Get(), entry.nid, entry.type,
                                       reinterpret_cast<const unsigned char*>(entry.value.data()),
                                       static_cast<int>(entry.value.size()), -1, entry.set),
            "X509_NAME_add_entry_by_NID");
  }
  return name;
}

// Gives the whole encoding with tag and length: "ab" becomes the bytes 04 02 61 62. This suits
// ExtensionDER for extensions whose value is itself an OCTET STRING.
std::string OctetStringDER(const std::string& bytes) {
  ASN1_OCTET_STRING* string = ASN1_OCTET_STRING_new();
  Require(string != nullptr &&
              ASN1_OCTET_STRING_set(string, reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size())),
          "ASN1_OCTET_STRING_set");
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_OCTET_STRING(string, &der);
  ASN1_OCTET_STRING_free(string);
  return TakeDER(der, length);
}

std::string CertificateDER(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  return TakeDER(der, length);
}

std::string CertificatePEM(X509* certificate) {
  return PEMText([certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

// With no cipher and no passphrase the key is written unencrypted.
std::string PrivateKeyPEM(EVP_PKEY* key) {
  return PEMText([key](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// What the setters have recorded. Either `newKey` has a value or `key` holds a key: NewKey and Key
// each clear the other's field, so the later call wins.
struct TestCertificateBuilder::State {
  AutoX509_NAME subject;
  std::int64_t serial = 1;
  std::optional<TestKeyKind> newKey = TestKeyKind::kECP256;
  AutoEVP_PKEY key;
  // Validity is kept as seconds relative to the moment of Build, not to the setter's call. By
  // default it runs from a day ago to 3650 days ahead.
  std::int64_t notBefore = -kSecondsPerDay;
  std::int64_t notAfter = 3650 * kSecondsPerDay;
  const CertificateAndKey* issuer = nullptr;
  AutoX509_NAME issuerName;
  AutoEVP_PKEY signingKey;
  bool authorityIssuerAndSerial = false;
  bool authorityKeyIdentifier = true;
  bool subjectKeyIdentifier = true;
  bool ca = false;
  struct ConfExtension {
    std::int32_t nid;
    std::string value;
    bool critical;
    bool der;
  };
  std::vector<ConfExtension> extensions;
  // Null stands for SHA-256.
  const EVP_MD* digest = nullptr;
};

TestCertificateBuilder::TestCertificateBuilder() : state_(std::make_unique<State>()) {
  StartOpenSSLOnce();
}
TestCertificateBuilder::~TestCertificateBuilder() = default;

TestCertificateBuilder& TestCertificateBuilder::Subject(const std::vector<TestNameEntry>& entries) {
  state_->subject = TestName(entries);
  return *this;
}
TestCertificateBuilder& TestCertificateBuilder::Subject(X509_NAME* name) {
  state_->subject.Reset(X509_NAME_dup(name));
  return *this;
}
TestCertificateBuilder& TestCertificateBuilder::Serial(std::int64_t serial) {
  state_->serial = serial;
  return *this;
}
TestCertificateBuilder& TestCertificateBuilder::NewKey(TestKeyKind kind) {
  state_->newKey = kind;
  state_->key.Reset();
  return *this;
}
TestCertificateBuilder& TestCertificateBuilder::Key(EVP_PKEY* key) {
  state_->newKey.reset();
  state_->key = ShareTestKey(key);
  return *this;
}
// Negative values lie in the past. The order of the two is not checked, so a period that ends
// before it begins can be made.
TestCertificateBuilder& TestCertificateBuilder::ValidFromNow(std::int64_t notBeforeSeconds,
                                                             std::int64_t notAfterSeconds) {
  state_->notBefore = notBeforeSeconds;
  state_->notAfter = notAfterSeconds;
  return *this;
}
// Valid from 730 days ago until 365 days ago, so it ended about a year before Build.
TestCertificateBuilder& TestCertificateBuilder::Expired() {
  return ValidFromNow(-730 * kSecondsPerDay, -365 * kSecondsPerDay);
}
// Keeps only the address, so the issuer must still exist when Build runs.
TestCertificateBuilder& TestCertificateBuilder::IssuedBy(const CertificateAndKey& issuer) {
  state_->issuer = &issuer;
  return *this;
}
// Replaces only the name written in the certificate. The signing key and the authority key
// identifier still follow IssuedBy, so the name can be made to disagree with them.
TestCertificateBuilder& TestCertificateBuilder::IssuerName(X509_NAME* name) {
  state_->issuerName.Reset(X509_NAME_dup(name));
  return *this;
}
TestCertificateBuilder& TestCertificateBuilder::SigningKey(EVP_PKEY* key) {
  state_->signingKey = ShareTestKey(key);
  return *this;
}
// Has an effect only together with IssuedBy, and none after WithoutAuthorityKeyIdentifier, which
// leaves out the whole extension.
TestCertificateBuilder& TestCertificateBuilder::AuthorityIssuerAndSerial() {
  state_->authorityIssuerAndSerial = true;
  return *this;
}
TestCertificateBuilder& TestCertificateBuilder::WithoutAuthorityKeyIdentifier() {
  state_->authorityKeyIdentifier = false;
  return *this;
}
TestCertificateBuilder& TestCertificateBuilder::WithoutSubjectKeyIdentifier() {
  state_->subjectKeyIdentifier = false;
  return *this;
}
TestCertificateBuilder& TestCertificateBuilder::CA() {
  state_->ca = true;
  return *this;
}
// The value is in OpenSSL's configuration syntax and is parsed in Build, so a mistake in it shows
// up there and not here.
TestCertificateBuilder& TestCertificateBuilder::Extension(std::int32_t nid,
                                                          const std::string& value, bool critical) {
  state_->extensions.push_back({nid, value, critical, false});
  return *this;
}
// The bytes become the extension's value unparsed, so malformed content can be written too.
TestCertificateBuilder& TestCertificateBuilder::ExtensionDER(std::int32_t nid,
                                                             const std::string& der,
                                                             bool critical) {
  state_->extensions.push_back({nid, der, critical, true});
  return *this;
}
TestCertificateBuilder& TestCertificateBuilder::Digest(const EVP_MD* digest) {
  state_->digest = digest;
  return *this;
}

// Can be called again, but with `newKey` set each call makes another key, and so a different
// certificate.
CertificateAndKey TestCertificateBuilder::Build() {
  State& s = *state_;
  CertificateAndKey made;
  made.key = s.newKey.has_value() ? NewTestKey(*s.newKey) : ShareTestKey(s.key.Get());
  made.certificate = NewX509();
  X509* certificate = made.certificate.Get();
  Require(X509_set_version(certificate, X509_VERSION_3), "X509_set_version");
  AutoASN1_INTEGER serial(ASN1_INTEGER_new());
  Require(serial && ASN1_INTEGER_set_int64(serial.Get(), s.serial), "ASN1_INTEGER_set_int64");
  SetX509SerialNumber(certificate, serial.Get());
  if (!s.subject) {
    // Stored in the state because a self-signed certificate uses the same name as its issuer
    // below.
    s.subject = TestName({{NID_commonName, "Relay Test Certificate"}});
  }
  SetX509SubjectName(certificate, s.subject.Get());
  X509* issuer = s.issuer != nullptr ? s.issuer->certificate.Get() : nullptr;
  // The first that is present wins: the name from IssuerName, the subject of the issuer, the
  // certificate's own subject.
  SetX509IssuerName(certificate, s.issuerName        ? s.issuerName.Get()
                                 : issuer != nullptr ? X509_get_subject_name(issuer)
                                                     : s.subject.Get());
  SetX509NotBefore(certificate, ASN1TimeFromNowPlus(s.notBefore).Get());
  SetX509NotAfter(certificate, ASN1TimeFromNowPlus(s.notAfter).Get());
  SetX509PublicKey(certificate, made.key.Get());

  // The key usage covers signing CRLs as well as certificates, so such an issuer also suits CRL
  // tests. Since extensions are appended, adding basic constraints or key usage through Extension
  // as well gives the certificate two of them.
  if (s.ca) {
    AddExtensionObject(certificate, X509V3_EXT_nconf_nid(nullptr, nullptr, NID_basic_constraints,
                                                         "critical,CA:TRUE"));
    AddExtensionObject(certificate,
                       X509V3_EXT_nconf_nid(nullptr, nullptr, NID_key_usage,
                                            "critical,keyCertSign,cRLSign,digitalSignature"));
  }
  // Comes before the authority key identifier, because without an issuer the lookup below reads
  // the identifier from this very certificate.
  if (s.subjectKeyIdentifier) {
    AddSubjectKeyIdentifier(certificate);
  }
  X509* keyIdentifierSource = issuer != nullptr ? issuer : certificate;
  const ASN1_OCTET_STRING* keyIdentifier = X509_get0_subject_key_id(keyIdentifierSource);
  // Written when there is a key identifier to point to or when issuer and serial were asked for.
  // An issuer without a subject key identifier and no such request means no extension.
  if (s.authorityKeyIdentifier && (keyIdentifier != nullptr || s.authorityIssuerAndSerial)) {
    AUTHORITY_KEYID* authority = AUTHORITY_KEYID_new();
    Require(authority != nullptr, "AUTHORITY_KEYID_new");
    if (keyIdentifier != nullptr) {
      authority->keyid = ASN1_OCTET_STRING_dup(keyIdentifier);
    }
    // This form identifies the issuer's certificate by that certificate's own issuer and serial,
    // hence X509_get_issuer_name and not the subject. Under the legacy registrar of the signed
    // content tests it holds the name "Relay Test Legacy Root" and serial 102.
    if (s.authorityIssuerAndSerial && issuer != nullptr) {
      authority->issuer = GENERAL_NAMES_new();
      GENERAL_NAME* directoryName = GENERAL_NAME_new();
      directoryName->type = GEN_DIRNAME;
      directoryName->d.directoryName = X509_NAME_dup(X509_get_issuer_name(issuer));
      sk_GENERAL_NAME_push(authority->issuer, directoryName);
      authority->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(issuer));
    }
    const int added = X509_add1_ext_i2d(certificate, NID_authority_key_identifier, authority, 0,
                                        X509V3_ADD_REPLACE);
    // Frees the key identifier, names and serial attached above as well; the certificate keeps
    // only their encoding.
    AUTHORITY_KEYID_free(authority);
    Require(added, "X509_add1_ext_i2d");
  }
  // Added in the order of the calls, after the built-in extensions.
  for (const State::ConfExtension& extension : s.extensions) {
    if (extension.der) {
      ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
      Require(value != nullptr &&
                  ASN1_OCTET_STRING_set(
                      value, reinterpret_cast<const unsigned char*>(extension.value.data()),
                      static_cast<int>(extension.value.size())),
              "ASN1_OCTET_STRING_set");
      // This `made` hides the outer one, the result, until the block ends.
      X509_EXTENSION* made =
          X509_EXTENSION_create_by_NID(nullptr, extension.nid, extension.critical ? 1 : 0, value);
      ASN1_OCTET_STRING_free(value);
      AddExtensionObject(certificate, made);
    } else {
      X509V3_CTX context;
      // Gives the parser the certificates that some values refer to: "hash" for a subject key
      // identifier, for example, is worked out from the subject's public key, which is already
      // set.
      X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate, certificate, nullptr,
                     nullptr, 0);
      // The syntax marks a critical extension by a prefix: "CA:FALSE" becomes "critical,CA:FALSE".
      const std::string value = (extension.critical ? "critical," : "") + extension.value;
      AddExtensionObject(certificate,
                         X509V3_EXT_nconf_nid(nullptr, &context, extension.nid, value.c_str()));
    }
  }
  // A key from SigningKey goes before the issuer's, and the certificate's own key is last. With
  // both SigningKey and IssuedBy given, the signature does not verify under the issuer unless the
  // two keys are the same.
  EVP_PKEY* signingKey = s.signingKey          ? s.signingKey.Get()
                         : s.issuer != nullptr ? s.issuer->key.Get()
                                               : made.key.Get();
  // Signing comes after the last extension, since the signature covers them all.
  SignX509(certificate, signingKey, s.digest != nullptr ? s.digest : SHA256Digest());
  // Decoded afresh, so that libcrypto's cached values (key identifiers, flags) are those a reader
  // of the certificate sees.
  made.certificate = X509FromDER(CertificateDER(certificate));
  // `certificate` pointed to the object that was just replaced, so it must not be used from here
  // on.
  return made;
}

// The ID is written in decimal into a second name entry, so 42 gives "ComputerID:42". Each call
// makes a new P-256 key, and the validity is the builder's default.
CertificateAndKey TestComputerCertificate(const std::string& commonName, std::uint64_t computerID,
                                          std::int64_t serial, const CertificateAndKey& issuer) {
  return TestCertificateBuilder()
      .Subject(
          {{NID_commonName, commonName}, {kNameNID, "ComputerID:" + std::to_string(computerID)}})
      .Serial(serial)
      .IssuedBy(issuer)
      .Build();
}
