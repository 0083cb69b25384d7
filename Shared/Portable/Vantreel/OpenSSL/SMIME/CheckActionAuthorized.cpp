/*
 * Turns a signer's signed attribute into a pass or an exception.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/CheckActionAuthorized.h"

#include <openssl/pkcs7.h>

#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"

void CheckActionAuthorized(PKCS7_SIGNER_INFO* signerInfo, bool absentMeansDenied) {
  if (signerInfo == nullptr) {
    throw GetVYDActionAuthorizationFailed();
  }
  const ASN1_TYPE* value = PKCS7_get_signed_attribute(signerInfo, ActionAuthorizedObject());
  // The value is read as a boolean only after its type is checked, since it is a union. A BOOLEAN
  // false refuses even when absentMeansDenied is false.
  const bool allowed = value != nullptr && value->type == V_ASN1_BOOLEAN ? value->value.boolean != 0
                                                                         : !absentMeansDenied;
  if (!allowed) {
    throw ActionAuthorizationDenied();
  }
}
