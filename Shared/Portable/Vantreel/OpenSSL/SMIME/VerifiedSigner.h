#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

// One signer whose signature verified over the signed bytes: three pointers into the signature
// (a PKCS#7 structure) that a SignatureVerificationState owns, valid while that state keeps the
// signature (until its Clear or its end). Threads: the state's.
struct VerifiedSigner {
  // The signer's certificate, one of the certificates that its signature carries.
  X509* certificate;
  // The certificates that its signature carries (the untrusted ones of its chain).
  stack_st_X509* certificates;
  PKCS7_SIGNER_INFO* signerInfo;
};
