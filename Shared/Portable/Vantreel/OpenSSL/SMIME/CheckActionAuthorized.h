#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

// The action check of a signer: its signed attribute "VYD Action Authorized" (a BOOLEAN,
// ActionAuthorizedObject) says whether the signer may issue actions. Present and BOOLEAN, its value
// decides; absent or of another type, the signer passes unless `absentMeansDenied`. Refused:
// ActionAuthorizationDenied; no signer info: GetVYDActionAuthorizationFailed. Threads: any thread.
void CheckActionAuthorized(PKCS7_SIGNER_INFO* signerInfo, bool absentMeansDenied);
