/*
 * Collects what a test wants in a CRL and then makes that CRL with libcrypto. The chained setters
 * mostly just record values in State, and Build reads State, fills a new X509_CRL, sorts and signs
 * it, and returns a copy decoded from its DER. One setter does more: adding an indirect list runs
 * Build on the other builder at once and keeps the resulting bytes. Objects passed as plain
 * pointers, such as the issuer and the supporting certificates, are borrowed until Build, while
 * names and the signing key are held by State itself.
 */
#include "tests/fakes/PKI/TestCRLBuilder.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "Shared/Portable/Vantreel/OpenSSL/ReadComputersRevokedCRL.h"
#include "tests/fakes/PKI/TestPKISupport.h"

namespace {

using AutoASN1_TIME = AutoASN1_UTCTIME;

// An ASN.1 time of the text: a UTCTime or GeneralizedTime when the text is a valid one, else a
// GeneralizedTime holding the text as it stands.
AutoASN1_TIME TimeOfText(const std::string& text) {
  AutoASN1_TIME time(ASN1_TIME_new());
  Require(static_cast<bool>(time), "ASN1_TIME_new");
  // A valid GeneralizedTime between 1950 and 2049 is turned into a UTCTime here, as certificates
  // and CRLs require: "20240501100000Z" is stored as "240501100000Z". Text with fractional seconds
  // is refused and takes the branch below.
  if (ASN1_TIME_set_string_X509(time.Get(), text.c_str()) != 1) {
    time.Reset(ASN1_STRING_type_new(V_ASN1_GENERALIZEDTIME));
    // ASN1_STRING_set copies the bytes without checking them, which is what lets a malformed time
    // into the CRL.
    Require(time && ASN1_STRING_set(time.Get(), text.data(), static_cast<int>(text.size())),
            "ASN1_STRING_set");
  }
  return time;
}

// An extension of an object nobody knows (a private arc), with an empty OCTET STRING value.
X509_EXTENSION* UnknownExtension(bool critical) {
  // The 1 accepts only the dotted number form, so no table of names is searched.
  ASN1_OBJECT* object = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  X509_EXTENSION* extension =
      object != nullptr && value != nullptr
          ? X509_EXTENSION_create_by_OBJ(nullptr, object, critical ? 1 : 0, value)
          : nullptr;
  // The extension holds copies of the object and the value, so both are freed here whether or not
  // it was made. The caller frees the extension.
  ASN1_OBJECT_free(object);
  ASN1_OCTET_STRING_free(value);
  Require(extension != nullptr, "X509_EXTENSION_create_by_OBJ");
  return extension;
}

}  // namespace

// What the setters have recorded. `issuer` and `supportingCertificates` are borrowed and must live
// until Build; the name is a copy and the signing key a counted reference.
struct TestCRLBuilder::State {
  const CertificateAndKey* issuer = nullptr;
  AutoX509_NAME issuerName;
  AutoEVP_PKEY signingKey;
  std::string lastUpdate = "20240501100000Z";
  // Left empty, the CRL gets no nextUpdate field at all.
  std::string nextUpdate;
  bool authorityKeyIdentifier = true;
  struct Revoked {
    std::int64_t serial;
    bool critical;
  };
  std::vector<Revoked> revoked;
  bool criticalBodyExtension = false;
  std::vector<X509*> supportingCertificates;
  // Kept apart from the list so that an empty list still writes the extension; without a call to
  // the setter there is none.
  bool hasSupportingCertificates = false;
  std::vector<std::string> indirectBodies;
};

TestCRLBuilder::TestCRLBuilder(const CertificateAndKey& issuer)
    : state_(std::make_unique<State>()) {
  StartOpenSSLOnce();
  state_->issuer = &issuer;
}
TestCRLBuilder::~TestCRLBuilder() = default;

TestCRLBuilder& TestCRLBuilder::IssuerName(X509_NAME* name) {
  state_->issuerName.Reset(X509_NAME_dup(name));
  return *this;
}
// Takes a reference of its own, so the caller keeps theirs. Only the signature changes: issuer
// name and authority key identifier still come from the issuer, which gives a CRL whose signature
// does not match the issuer it names.
TestCRLBuilder& TestCRLBuilder::SigningKey(EVP_PKEY* key) {
  Require(key != nullptr && EVP_PKEY_up_ref(key) == 1, "EVP_PKEY_up_ref");
  state_->signingKey.Reset(key);
  return *this;
}
TestCRLBuilder& TestCRLBuilder::LastUpdate(const std::string& text) {
  state_->lastUpdate = text;
  return *this;
}
TestCRLBuilder& TestCRLBuilder::NextUpdate(const std::string& text) {
  state_->nextUpdate = text;
  return *this;
}
TestCRLBuilder& TestCRLBuilder::WithoutAuthorityKeyIdentifier() {
  state_->authorityKeyIdentifier = false;
  return *this;
}
// Entries are not checked for duplicates; revoking a serial twice records two entries.
TestCRLBuilder& TestCRLBuilder::Revoke(std::int64_t serial, bool criticalEntryExtension) {
  state_->revoked.push_back({serial, criticalEntryExtension});
  return *this;
}
// Only the serial is taken from the certificate, not its issuer, and it must fit in 64 signed
// bits.
TestCRLBuilder& TestCRLBuilder::Revoke(X509* certificate, bool criticalEntryExtension) {
  std::int64_t serial = 0;
  Require(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(certificate)),
          "ASN1_INTEGER_get_int64");
  return Revoke(serial, criticalEntryExtension);
}
TestCRLBuilder& TestCRLBuilder::CriticalBodyExtension() {
  state_->criticalBodyExtension = true;
  return *this;
}
TestCRLBuilder& TestCRLBuilder::SupportingCertificates(const std::vector<X509*>& certificates) {
  state_->supportingCertificates = certificates;
  state_->hasSupportingCertificates = true;
  return *this;
}
// Builds `body` now, so later changes to it do not reach this list. Only the part that a signature
// would cover is kept; the signature of the inner CRL is dropped.
TestCRLBuilder& TestCRLBuilder::IndirectRevocationList(TestCRLBuilder& body) {
  const AutoX509_CRL crl = body.Build();
  unsigned char* der = nullptr;
  const int length = i2d_re_X509_CRL_tbs(crl.Get(), &der);
  state_->indirectBodies.push_back(TakeDER(der, length));
  return *this;
}

// Leaves the recorded state unchanged, so it can be called again. Everything that the signature
// covers has to be in place, and sorted, before X509_CRL_sign.
AutoX509_CRL TestCRLBuilder::Build() {
  const State& s = *state_;
  AutoX509_CRL made(X509_CRL_new());
  Require(static_cast<bool>(made), "X509_CRL_new");
  X509_CRL* crl = made.Get();
  // Extensions of the CRL and of its entries exist only from version 2 on.
  Require(X509_CRL_set_version(crl, X509_CRL_VERSION_2), "X509_CRL_set_version");
  X509* issuer = s.issuer->certificate.Get();
  Require(X509_CRL_set_issuer_name(
              crl, s.issuerName ? s.issuerName.Get() : X509_get_subject_name(issuer)),
          "X509_CRL_set_issuer_name");
  // The set1 functions copy the time, so the temporary may go at the end of the statement.
  Require(X509_CRL_set1_lastUpdate(crl, TimeOfText(s.lastUpdate).Get()),
          "X509_CRL_set1_lastUpdate");
  if (!s.nextUpdate.empty()) {
    Require(X509_CRL_set1_nextUpdate(crl, TimeOfText(s.nextUpdate).Get()),
            "X509_CRL_set1_nextUpdate");
  }
  for (const State::Revoked& entry : s.revoked) {
    X509_REVOKED* revoked = X509_REVOKED_new();
    AutoASN1_INTEGER serial(ASN1_INTEGER_new());
    // The revocation date is the same for each entry, an hour before the default lastUpdate (09:00
    // against 10:00).
    Require(revoked != nullptr && serial && ASN1_INTEGER_set_int64(serial.Get(), entry.serial) &&
                X509_REVOKED_set_serialNumber(revoked, serial.Get()) &&
                X509_REVOKED_set_revocationDate(revoked, TimeOfText("20240501090000Z").Get()),
            "X509_REVOKED_set_serialNumber");
    if (entry.critical) {
      X509_EXTENSION* extension = UnknownExtension(true);
      const int added = X509_REVOKED_add_ext(revoked, extension, -1);
      X509_EXTENSION_free(extension);
      Require(added, "X509_REVOKED_add_ext");
    }
    // The CRL takes over the entry here, so it is not freed afterwards.
    Require(X509_CRL_add0_revoked(crl, revoked), "X509_CRL_add0_revoked");
  }
  const ASN1_OCTET_STRING* keyIdentifier = X509_get0_subject_key_id(issuer);
  // An issuer without a subject key identifier leaves nothing to refer to, so the extension is
  // then left out even when it is wanted.
  if (s.authorityKeyIdentifier && keyIdentifier != nullptr) {
    AUTHORITY_KEYID* authority = AUTHORITY_KEYID_new();
    Require(authority != nullptr, "AUTHORITY_KEYID_new");
    authority->keyid = ASN1_OCTET_STRING_dup(keyIdentifier);
    const int added = X509_CRL_add1_ext_i2d(crl, NID_authority_key_identifier, authority, 0, 0);
    AUTHORITY_KEYID_free(authority);
    Require(added, "X509_CRL_add1_ext_i2d");
  }
  if (s.criticalBodyExtension) {
    X509_EXTENSION* extension = UnknownExtension(true);
    const int added = X509_CRL_add_ext(crl, extension, -1);
    X509_EXTENSION_free(extension);
    Require(added, "X509_CRL_add_ext");
  }
  if (s.hasSupportingCertificates) {
    AutoX509Stack certificates = NewX509Stack();
    for (X509* certificate : s.supportingCertificates) {
      certificates.Push(certificate);
    }
    // Encoded through the extension method registered for this NID, with the certificates in the
    // order they were pushed.
    Require(X509_CRL_add1_ext_i2d(crl, CRLSupportingCertificatesExtension(), certificates.Get(), 0,
                                  X509V3_ADD_APPEND),
            "X509_CRL_add1_ext_i2d");
  }
  // One extension for each body, all under the same object. The bytes are already DER, so they go
  // into the value as they are, with no extension method involved.
  for (const std::string& body : s.indirectBodies) {
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    Require(value != nullptr &&
                ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(body.data()),
                                      static_cast<int>(body.size())),
            "ASN1_OCTET_STRING_set");
    X509_EXTENSION* extension =
        X509_EXTENSION_create_by_NID(nullptr, IndirectRevocationListObject(), 0, value);
    ASN1_OCTET_STRING_free(value);
    const int added = extension != nullptr && X509_CRL_add_ext(crl, extension, -1);
    X509_EXTENSION_free(extension);
    Require(added, "X509_CRL_add_ext");
  }
  // Orders the entries by serial, so Revoke(7).Revoke(3) is written as 3, 7. This changes the
  // signed bytes and so comes before the signature.
  Require(X509_CRL_sort(crl), "X509_CRL_sort");
  Require(
      X509_CRL_sign(crl, s.signingKey ? s.signingKey.Get() : s.issuer->key.Get(), SHA256Digest()),
      "X509_CRL_sign");
  // Decoded afresh, so that libcrypto's cached values (the authority key identifier, the flags of
  // critical extensions) are those a reader of the CRL sees.
  return X509CRLFromDER(CRLDER(crl));
}

// The temporary CRL lives until the full expression ends, by which time its encoding has been
// made.
std::string TestCRLBuilder::BuildDER() { return CRLDER(Build().Get()); }

std::string CRLDER(X509_CRL* crl) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_CRL(crl, &der);
  return TakeDER(der, length);
}
