/*
 * Reads, encodes and compares revocation lists, finds the certificate that signed one, and tells
 * whether a list or a list body carried in its extensions revokes a serial. Decoding accepts only
 * input that is consumed to its last byte. Ownership follows the return type: holders own their
 * object, while raw pointers are borrowed. Both signer searches use key identifiers to rule
 * certificates out and leave the final decision to the signature.
 */
#include "Shared/Portable/Vantreel/OpenSSL/X509CRLs.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <exception>

#include "Shared/Portable/Vantreel/OpenSSL/ASN1Times.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductASN1.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"

namespace {

// libcrypto takes lengths as long. A clamped length cannot lead to a partial success, since the
// readers compare the end position with the full length.
long LengthOf(UText<UTF8> bytes) {
  return bytes.Length() > static_cast<std::size_t>(LONG_MAX) ? LONG_MAX
                                                             : static_cast<long>(bytes.Length());
}

// Whether the revoked entries hold the serial with neither the entry nor the body critical.
bool RevokedListsSerial(const STACK_OF(X509_REVOKED) * revoked, bool bodyHasCriticalExtension,
                        const ASN1_INTEGER* serial) {
  const int count = revoked != nullptr ? sk_X509_REVOKED_num(revoked) : 0;
  for (int i = 0; i < count; ++i) {
    const X509_REVOKED* entry = sk_X509_REVOKED_value(revoked, i);
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), serial) == 0) {
      // The search for critical extensions starts at -1 and gives a negative index when there is
      // none. Returning at the first match means that a later entry with the same serial is not
      // consulted.
      return !bodyHasCriticalExtension && X509_REVOKED_get_ext_by_critical(entry, 1, -1) < 0;
    }
  }
  return false;
}

// The lastUpdate of the CRL as an instant, or false when it cannot be read.
bool LastUpdateOf(X509_CRL* crl, Time& time) {
  try {
    time = static_cast<Time>(TimeFromASN1Time(X509_CRL_get0_lastUpdate(crl)));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The index is both input and output: the search resumes after it, and it becomes the position
// found, or -1 when nothing is left. An empty result with an index of 0 or more therefore means an
// extension that did not decode. For example, if extension 2 is malformed and extension 4 is good,
// the loop passes index 2 and returns the body at 4.
AutoX509_CRL_INFO NextBody(X509_CRL* crl, int& index) {
  const int nid = IndirectRevocationListExtension();
  for (;;) {
    AutoX509_CRL_INFO body(
        static_cast<VYD_X509_CRL_INFO*>(X509_CRL_get_ext_d2i(crl, nid, nullptr, &index)));
    if (body || index < 0) {
      return body;
    }
    // A body that does not decode is passed over.
  }
}

}  // namespace

AutoX509_CRL NewCRL() { return RequireObject<CreateX509_CRL_Failed>(AutoX509_CRL(X509_CRL_new())); }

AutoX509_CRL DuplicateCRL(X509_CRL* crl) {
  return RequireObject<DuplicateX509_CRL_Failed>(
      AutoX509_CRL(crl != nullptr ? X509_CRL_dup(crl) : nullptr));
}

// The decoder moves the position past what it read. For a 500-byte list followed by 3 more bytes
// it stops at 500, which differs from the end at 503, so the input is refused.
AutoX509_CRL CRLFromDER(UText<UTF8> bytes) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(bytes.begin());
  const unsigned char* position = start;
  const long length = LengthOf(bytes);
  AutoX509_CRL crl(d2i_X509_CRL(nullptr, &position, length));
  if (!crl || position != start + bytes.Length()) {
    throw ReadX509_CRLFailed();
  }
  return crl;
}

AutoX509_CRLStack NewCRLStack() {
  return RequireObject<CreateX509_CRLStackFailed>(AutoX509_CRLStack(sk_X509_CRL_new_null()));
}

AutoX509_CRLStack ReadCRLStack(UText<UTF8> bytes) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(bytes.begin());
  const unsigned char* position = start;
  // The set's ASN.1 template yields a stack of CRLs, so the generic result is cast to that stack
  // type and the holder takes ownership.
  AutoX509_CRLStack stack(reinterpret_cast<stack_st_X509_CRL*>(
      ASN1_item_d2i(nullptr, &position, LengthOf(bytes), ASN1_ITEM_rptr(VYD_CRL_SET))));
  if (!stack || position != start + bytes.Length()) {
    throw ReadX509_CRLStackFailed();
  }
  return stack;
}

std::size_t CRLStackEncodedSize(const stack_st_X509_CRL* stack) {
  // A null output pointer makes the encoder only measure.
  const int length = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(stack), nullptr,
                                   ASN1_ITEM_rptr(VYD_CRL_SET));
  RequirePositive<WriteX509_CRLStackFailed>(length);
  return static_cast<std::size_t>(length);
}

std::string WriteCRLStack(const stack_st_X509_CRL* stack) {
  // The buffer is sized by a first encoding pass and filled by a second. The encoder advances the
  // position it is given, so a separate pointer is used, and a count that differs from the
  // measured size is an error.
  std::string bytes(CRLStackEncodedSize(stack), '\0');
  unsigned char* position = reinterpret_cast<unsigned char*>(bytes.data());
  const int written = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(stack), &position,
                                    ASN1_ITEM_rptr(VYD_CRL_SET));
  if (written <= 0 || static_cast<std::size_t>(written) != bytes.size()) {
    throw WriteX509_CRLStackFailed();
  }
  return bytes;
}

void AddCRLToStack(stack_st_X509_CRL* stack, AutoX509_CRL crl) {
  RequirePositive<AddX509_CRLFailed>(sk_X509_CRL_push(stack, crl.Get()));
  // Ownership is released only after the push succeeded. Detaching earlier would leak the CRL on
  // failure, and not detaching would free it while the stack still points to it.
  crl.Detach();
}

// The match is by pointer, not by content: a duplicate of a stored CRL is not found, so pass the
// pointer that came from the stack itself.
AutoX509_CRL RemoveCRLFromStack(stack_st_X509_CRL* stack, X509_CRL* crl) {
  return RequireObject<RemoveX509_CRLFailed>(AutoX509_CRL(sk_X509_CRL_delete_ptr(stack, crl)));
}

AutoAUTHORITY_KEYID CRLAuthorityKeyIdentifier(X509_CRL* crl) {
  if (crl == nullptr) {
    return AutoAUTHORITY_KEYID();
  }
  return AutoAUTHORITY_KEYID(static_cast<AUTHORITY_KEYID*>(
      X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, nullptr, nullptr)));
}

// The result points into the identifier, so the holder of the identifier has to outlive its use.
const ASN1_OCTET_STRING* KeyIdentifierOf(const AUTHORITY_KEYID* identifier) noexcept {
  return identifier != nullptr ? identifier->keyid : nullptr;
}

bool VerifyCRLSignature(X509_CRL* crl, EVP_PKEY* key) {
  // X509_CRL_verify gives 1 for a match, 0 for a mismatch and a negative value for an error; only
  // the first counts.
  return key != nullptr && X509_CRL_verify(crl, key) > 0;
}

// One critical extension on the CRL itself makes the answer false for every serial, even for those
// it lists.
bool CRLListsSerial(X509_CRL* crl, const ASN1_INTEGER* serial) {
  return RevokedListsSerial(X509_CRL_get_REVOKED(crl),
                            X509_CRL_get_ext_by_critical(crl, 1, -1) >= 0, serial);
}

bool CRLListsSerial(const VYD_X509_CRL_INFO* body, const ASN1_INTEGER* serial) {
  return RevokedListsSerial(body->revoked, X509v3_get_ext_by_critical(body->extensions, 1, -1) >= 0,
                            serial);
}

const X509_NAME* CRLBodyIssuer(const VYD_X509_CRL_INFO* body) noexcept { return body->issuer; }

// The new list is read first, so when neither date is readable the answer is false and the stored
// one stays. With readable dates, stored 100 and new 101 gives true, while 100 and 100 gives
// false.
bool IsNewerCRL(X509_CRL* newCRL, X509_CRL* stored) {
  Time newTime = 0;
  if (!LastUpdateOf(newCRL, newTime)) {
    return false;
  }
  Time storedTime = 0;
  if (!LastUpdateOf(stored, storedTime)) {
    return true;
  }
  return storedTime < newTime;
}

AutoX509Stack CRLSupportingCertificates(X509_CRL* crl) {
  if (crl == nullptr) {
    throw GetCRLSupportingCertificatesFailed();
  }
  // With a null index, libcrypto returns nothing when the extension occurs more than once, so a
  // repeated extension looks the same as an absent one.
  return AutoX509Stack(static_cast<stack_st_X509*>(
      X509_CRL_get_ext_d2i(crl, CRLSupportingCertificatesExtension(), nullptr, nullptr)));
}

AutoX509_CRL_INFO FirstIndirectRevocationList(X509_CRL* crl, int& index) {
  if (crl == nullptr) {
    throw GetVYDIndirectRevocationFailed();
  }
  index = -1;
  return NextBody(crl, index);
}

// Pass the index unchanged from the previous call and stop at the first empty holder: the index is
// then -1, and another call would begin again with the first body.
AutoX509_CRL_INFO NextIndirectRevocationList(X509_CRL* crl, int& index) {
  if (crl == nullptr) {
    throw GetVYDIndirectRevocationFailed();
  }
  return NextBody(crl, index);
}

AutoX509 FindCRLIssuer(X509_CRL* crl, const ASN1_OCTET_STRING* keyIdentifier,
                       const stack_st_X509* candidates) {
  const AutoX509Stack supporting = CRLSupportingCertificates(crl);
  for (const stack_st_X509* certificates :
       {static_cast<const stack_st_X509*>(supporting.Get()), candidates}) {
    const int count = certificates != nullptr ? sk_X509_num(certificates) : 0;
    for (int i = 0; i < count; ++i) {
      X509* certificate = sk_X509_value(certificates, i);
      // Purpose -1 tests no particular use; it makes libcrypto parse and cache the extensions, so
      // a certificate whose extensions are malformed is passed over.
      if (certificate == nullptr || X509_check_purpose(certificate, -1, 0) != 1) {
        continue;
      }
      const ASN1_OCTET_STRING* subjectKeyIdentifier = X509_get0_subject_key_id(certificate);
      // Differing identifiers skip the costlier signature check; if either is missing, the
      // signature alone decides.
      if (subjectKeyIdentifier != nullptr && keyIdentifier != nullptr &&
          ASN1_OCTET_STRING_cmp(subjectKeyIdentifier, keyIdentifier) != 0) {
        continue;
      }
      if (VerifyCRLSignature(crl, X509_get0_pubkey(certificate))) {
        // A copy is needed because the match may belong to the supporting stack, which is freed on
        // return.
        return DuplicateX509(certificate);
      }
    }
  }
  return AutoX509();
}

X509* FindCRLSigner(X509_CRL* crl, const stack_st_X509* certificates) {
  // The holder stays in scope for the whole loop because the key identifier below points into it.
  const AutoAUTHORITY_KEYID authority = CRLAuthorityKeyIdentifier(crl);
  const ASN1_OCTET_STRING* keyIdentifier = KeyIdentifierOf(authority.Get());
  const int count = certificates != nullptr ? sk_X509_num(certificates) : 0;
  for (int i = 0; i < count; ++i) {
    X509* certificate = sk_X509_value(certificates, i);
    // Unlike FindCRLIssuer, this search requires the names to agree, and it considers only the
    // certificates passed in, not those carried by the CRL.
    if (certificate == nullptr ||
        X509_NAME_cmp(X509_get_subject_name(certificate), X509_CRL_get_issuer(crl)) != 0) {
      continue;
    }
    const ASN1_OCTET_STRING* subjectKeyIdentifier = X509_get0_subject_key_id(certificate);
    if (keyIdentifier != nullptr && subjectKeyIdentifier != nullptr &&
        ASN1_OCTET_STRING_cmp(subjectKeyIdentifier, keyIdentifier) != 0) {
      continue;
    }
    if (VerifyCRLSignature(crl, X509_get0_pubkey(certificate))) {
      // The pointer still belongs to the caller's stack, so it is valid only as long as the
      // certificate is held there or elsewhere.
      return certificate;
    }
  }
  return nullptr;
}
