/*
 * Looks up values that are stored as a prefix plus text in the subject's "name" attributes, and
 * builds certificate checks on them. The four value getters pass their prefix to one search, which
 * returns its own copy of the text. The type check and the same-site comparison then work on those
 * copies, so a missing value reaches them as empty text.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

CopiedUString<UTF8> FindSubjectNameField(X509* certificate, UText<UTF8> prefix) {
  const X509_NAME* subject = certificate != nullptr ? X509_get_subject_name(certificate) : nullptr;
  if (subject == nullptr) {
    return CopiedUString<UTF8>();
  }
  // Starting at -1 makes the search include entry 0. Passing the last index back continues after
  // it, and a negative result ends the loop.
  for (int index = X509_NAME_get_index_by_NID(subject, NID_name, -1); index >= 0;
       index = X509_NAME_get_index_by_NID(subject, NID_name, index)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
    // The range is built from the ASN.1 length, so the bytes need no terminating zero and are not
    // converted from the attribute's string type.
    const UText<UTF8> bytes(data, data + ASN1_STRING_length(value));
    if (StartsWithBytes(bytes, prefix)) {
      // With "Sitename:actionsite" and the 9-byte prefix "Sitename:", the copy holds the 10 bytes
      // "actionsite". An attribute that is only the prefix gives empty text, the same as no match.
      return CopiedUString<UTF8>(UText<UTF8>(bytes.begin() + prefix.Length(), bytes.end()));
    }
  }
  return CopiedUString<UTF8>();
}

CopiedUString<UTF8> SubjectServer(X509* certificate) {
  return FindSubjectNameField(certificate, kSubjectServerPrefix);
}

CopiedUString<UTF8> SubjectSitename(X509* certificate) {
  return FindSubjectNameField(certificate, kSubjectSitenamePrefix);
}

CopiedUString<UTF8> SubjectGatherURL(X509* certificate) {
  return FindSubjectNameField(certificate, kSubjectGatherURLPrefix);
}

CopiedUString<UTF8> SubjectType(X509* certificate) {
  return FindSubjectNameField(certificate, kSubjectTypePrefix);
}

// A null certificate has an empty type too, so the answer for it is true; a caller that needs a
// certificate has to test for one itself.
bool IsAdministratorOrUntyped(X509* certificate) {
  const CopiedUString<UTF8> type = SubjectType(certificate);
  return type.Length() == 0 || type.Text() == UText<UTF8>("Administrator");
}

bool IsServerSigningCertificate(X509* certificate) {
  return StartsWithBytes(SubjectCommonName(certificate).Text(), "ServerSigningCertificate");
}

bool IsSameSiteCertificate(X509* a, X509* b) {
  if (a == nullptr || b == nullptr) {
    return false;
  }
  if (X509_cmp(a, b) == 0) {
    return true;
  }
  // The holders returned here live until the end of the whole expression, which keeps both texts
  // valid during the comparison. Two certificates that both lack the value compare as equal.
  return SameSerialNumber(a, b) && SamePublicKey(a, b) &&
         SubjectGatherURL(a).Text() == SubjectGatherURL(b).Text();
}
