/*
 * Compares the site named in a signer's signed attribute with the expected one. The `required`
 * flag only decides whether a missing name is an error; a name that differs is refused either way.
 */
#include "Shared/Portable/Vantreel/OpenSSL/IntendedSite.h"

#include <openssl/pkcs7.h>

#include "Shared/Portable/Vantreel/Exceptions/ExceptionCapture.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"

void CheckIntendedSite(PKCS7_SIGNER_INFO* signerInfo, UText<UTF8> site, bool required) {
  // The initialiser of a static local runs once, even when threads arrive together.
  static const bool registered = (RegisterExceptionCaptureOf<IntendedSiteDoesNotMatch>(),
                                  RegisterExceptionCaptureOf<IntendedSiteNotPresent>(), true);
  (void)registered;
  if (signerInfo == nullptr) {
    throw GetVYDIntendedSiteFailed();
  }
  const ASN1_TYPE* attribute = PKCS7_get_signed_attribute(signerInfo, IntendedSiteObject());
  // The type is tested first because `value` is a union, whose octet_string member is meaningful
  // only for this type.
  if (attribute != nullptr && ASN1_TYPE_get(attribute) == V_ASN1_OCTET_STRING &&
      attribute->value.octet_string != nullptr &&
      ASN1_STRING_length(attribute->value.octet_string) > 0) {
    const ASN1_OCTET_STRING* value = attribute->value.octet_string;
    const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
    if (UText<UTF8>(data, data + ASN1_STRING_length(value)) != site) {
      throw IntendedSiteDoesNotMatch();
    }
    return;
  }
  if (required) {
    throw IntendedSiteNotPresent();
  }
}
