/*
 * Accepts or refuses a TLS peer by its certificate chain first and then by the ComputerID named in
 * its leaf, leaving the reason in the store context.
 */
#include "Shared/Portable/Vantreel/OpenSSL/PeerComputerIDCheck.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

bool VerifyPeerComputerID(X509_STORE_CTX* storeContext, void* argument) {
  const PeerComputerIDCheck& check = *static_cast<const PeerComputerIDCheck*>(argument);
  if (X509_verify_cert(storeContext) != 1) {
    if (!check.allowUnverifiedChain) {
      return false;
    }
    // libssl takes its verify result from this context, so the old error would outlive the
    // acceptance.
    X509_STORE_CTX_set_error(storeContext, X509_V_OK);
    return true;
  }
  const CopiedUString<UTF8> named =
      FindSubjectNameField(X509_STORE_CTX_get0_cert(storeContext), kSubjectComputerIDPrefix);
  UInt64 computerID = 0;
  if (named.IsEmpty() || (ParseDecimal(named.Text(), computerID) == NumeralStatus::kValid &&
                          computerID == check.computerID)) {
    return true;
  }
  // The chain itself verified, so without this the refusal would carry no error.
  X509_STORE_CTX_set_error(storeContext, X509_V_ERR_APPLICATION_VERIFICATION);
  return false;
}
