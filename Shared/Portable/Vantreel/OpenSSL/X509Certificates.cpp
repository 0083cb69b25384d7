/*
 * Wraps libcrypto's certificate calls so that new objects come back in owning holders, names come
 * back as copied text, and failures to create, read or change an object become exceptions. To
 * build a certificate, take an empty one, fill it through the setters, with names from
 * AddX509NameEntry and a serial from ASN1IntegerFromInt, and call SignX509 last, because the
 * signature covers the other fields. The raw pointers passed in stay the caller's, and no state is
 * kept between calls.
 */
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"

namespace {

// The DER encoding of the certificate's public key; empty when it has none.
std::basic_string<unsigned char> EncodedPublicKey(X509* certificate) {
  const X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate);
  if (key == nullptr) {
    return {};
  }
  unsigned char* encoded = nullptr;
  // Given a null output pointer, libcrypto allocates the buffer itself, so the bytes are copied
  // out before OPENSSL_free takes it back.
  const int length = i2d_X509_PUBKEY(key, &encoded);
  if (length <= 0) {
    return {};
  }
  std::basic_string<unsigned char> bytes(encoded, static_cast<std::size_t>(length));
  OPENSSL_free(encoded);
  return bytes;
}

// Takes the bytes as stored, with no conversion between string types: a BMPString comes out as two
// bytes per character. The explicit length keeps embedded zero bytes.
CopiedUString<UTF8> StringBytes(const ASN1_STRING* string) {
  if (string == nullptr) {
    return CopiedUString<UTF8>();
  }
  const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(string));
  return CopiedUString<UTF8>(UText<UTF8>(data, data + ASN1_STRING_length(string)));
}

}  // namespace

AutoX509 NewX509() { return RequireObject<CreateX509Failed>(AutoX509(X509_new())); }

AutoX509 X509FromDER(UText<UTF8> bytes) {
  const unsigned char* position = reinterpret_cast<const unsigned char*>(bytes.begin());
  // The decoder takes a long, which can be narrower than size_t, so a larger length is clamped
  // before the cast. Decoding advances just the local position, and bytes after the certificate
  // are ignored.
  const long length = bytes.Length() > static_cast<std::size_t>(LONG_MAX)
                          ? LONG_MAX
                          : static_cast<long>(bytes.Length());
  return RequireObject<CreateX509Failed>(AutoX509(d2i_X509(nullptr, &position, length)));
}

AutoX509 ReadX509PEM(BIO* bio) {
  // Passing a callback replaces libcrypto's own prompt on the terminal. The text must outlive the
  // read, because the callback is given its address.
  UText<UTF8> noPassword;
  return RequireObject<PEMReadX509Failed>(
      AutoX509(PEM_read_bio_X509(bio, nullptr, PEMPasswordFromText, &noPassword)));
}

void WriteX509PEM(BIO* bio, X509* certificate) {
  RequirePositive<PEMWriteX509Failed>(PEM_write_bio_X509(bio, certificate));
}

AutoX509 DuplicateX509(X509* certificate) {
  if (certificate == nullptr) {
    return AutoX509();
  }
  return RequireObject<DuplicateX509_Failed>(AutoX509(X509_dup(certificate)));
}

bool VerifyCertificateSignature(X509* certificate, EVP_PKEY* key) {
  // X509_verify gives 1 for a match, 0 for a mismatch and a negative number when it could not
  // check; the last two both read as false.
  return X509_verify(certificate, key) > 0;
}

bool SamePublicKey(X509* a, X509* b) {
  if (a == nullptr || b == nullptr) {
    return false;
  }
  const std::basic_string<unsigned char> first = EncodedPublicKey(a);
  // Two certificates without an encodable key both give empty bytes, which must not count as a
  // match.
  return !first.empty() && first == EncodedPublicKey(b);
}

std::int32_t CertificateSerialNumber(X509* certificate) {
  const ASN1_INTEGER* serial =
      certificate != nullptr ? X509_get0_serialNumber(certificate) : nullptr;
  if (serial == nullptr) {
    throw SerialNumberFailed();
  }
  return static_cast<std::int32_t>(ASN1_INTEGER_get(serial));
}

bool SameSerialNumber(X509* a, X509* b) {
  const ASN1_INTEGER* first = a != nullptr ? X509_get0_serialNumber(a) : nullptr;
  const ASN1_INTEGER* second = b != nullptr ? X509_get0_serialNumber(b) : nullptr;
  // Compares the integers at full length, so serials too long for 32 bits are still told apart.
  return first != nullptr && second != nullptr && ASN1_INTEGER_cmp(first, second) == 0;
}

std::uint32_t RandomSerialNumber() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw RandomSerialNumberFailed();
  }
  std::uint32_t bits;
  std::memcpy(&bits, bytes, sizeof bits);
  return bits;
}

std::int32_t PositiveSerialNumber(std::uint32_t randomBits) noexcept {
  // The result lies between 1 and 2147483647: 0x80000005 becomes 5, while 0x80000000 becomes 0 and
  // then 1.
  const std::uint32_t positive = randomBits & 0x7FFFFFFFu;
  return static_cast<std::int32_t>(positive == 0 ? 1 : positive);
}

CopiedUString<UTF8> SubjectCommonName(X509* certificate) {
  return certificate != nullptr
             ? X509NameEntryText(X509_get_subject_name(certificate), NID_commonName)
             : CopiedUString<UTF8>();
}

CopiedUString<UTF8> SubjectOrganizationName(X509* certificate) {
  return certificate != nullptr
             ? X509NameEntryText(X509_get_subject_name(certificate), NID_organizationName)
             : CopiedUString<UTF8>();
}

// libcrypto stores a copy of the name, so the caller still frees its own.
void SetX509IssuerName(X509* certificate, X509_NAME* name) {
  RequirePositive<SetX509IssuerName_Failed>(X509_set_issuer_name(certificate, name));
}

void SetX509SubjectName(X509* certificate, X509_NAME* name) {
  RequirePositive<SetX509SubjectName_Failed>(X509_set_subject_name(certificate, name));
}

void SetX509NotBefore(X509* certificate, const ASN1_TIME* time) {
  RequirePositive<SetX509NotBefore_Failed>(X509_set1_notBefore(certificate, time));
}

void SetX509NotAfter(X509* certificate, const ASN1_TIME* time) {
  RequirePositive<SetX509NotAfter_Failed>(X509_set1_notAfter(certificate, time));
}

void SetX509PublicKey(X509* certificate, EVP_PKEY* key) {
  RequirePositive<SetX509PublicKey_Failed>(X509_set_pubkey(certificate, key));
}

void SetX509SerialNumber(X509* certificate, ASN1_INTEGER* serial) {
  RequirePositive<SetX509SerialNumber_Failed>(X509_set_serialNumber(certificate, serial));
}

// X509_sign returns the signature's size, or 0 on failure, so success is a positive number rather
// than exactly 1.
void SignX509(X509* certificate, EVP_PKEY* key, const EVP_MD* digest) {
  RequirePositive<SignX509_Failed>(X509_sign(certificate, key, digest));
}

AutoX509_NAME NewX509Name() {
  return RequireObject<CreateX509_NAME_Failed>(AutoX509_NAME(X509_NAME_new()));
}

void AddX509NameEntry(X509_NAME* name, std::int32_t nid, UText<UTF8> text) {
  // The length is passed on as an int, and ASN1_mbstring_copy reads -1 as "up to the terminating
  // zero", so an oversized length must not reach the cast.
  if (text.Length() > static_cast<std::size_t>(INT_MAX)) {
    throw AddX509_NAME_Entry_Failed();
  }
  // The copy checks that the text is UTF-8; adding it typed keeps it a UTF8String.
  ASN1_STRING* utf8 = nullptr;
  if (ASN1_mbstring_copy(&utf8, reinterpret_cast<const unsigned char*>(text.begin()),
                         static_cast<int>(text.Length()), MBSTRING_UTF8, B_ASN1_UTF8STRING) < 0) {
    throw AddX509_NAME_Entry_Failed();
  }
  const std::unique_ptr<ASN1_STRING, decltype(&ASN1_STRING_free)> held(utf8, &ASN1_STRING_free);
  // A V_ASN1 type stores the bytes as they are, while an MBSTRING type would let libcrypto pick
  // the string type. The -1 appends at the end and the 0 starts a new RDN. The name takes its own
  // copy, so the held string can be freed.
  RequirePositive<AddX509_NAME_Entry_Failed>(X509_NAME_add_entry_by_NID(
      name, nid, V_ASN1_UTF8STRING, ASN1_STRING_get0_data(utf8), ASN1_STRING_length(utf8), -1, 0));
}

CopiedUString<UTF8> X509NameEntryText(X509_NAME* name, std::int32_t nid) {
  // The search begins after the given index, so -1 includes entry 0. An absent entry (-1) and an
  // unknown NID (-2) both end as empty text.
  const int index = name != nullptr ? X509_NAME_get_index_by_NID(name, nid, -1) : -1;
  if (index < 0) {
    return CopiedUString<UTF8>();
  }
  return StringBytes(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

AutoASN1_INTEGER ASN1IntegerFromInt(std::int32_t value) {
  AutoASN1_INTEGER integer(ASN1_INTEGER_new());
  if (!integer) {
    throw NewASN1IntegerFailed();
  }
  RequirePositive<ASN1IntegerSetFailed>(ASN1_INTEGER_set(integer.Get(), value));
  return integer;
}
