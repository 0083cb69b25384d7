#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Chains: a certificate is accepted through a chain that libcrypto builds and verifies against a
// trusted store with a purpose. A chain is a stack with the certificate first, each issuer after
// it and the root last. Equivalent names (EquivalentNamePairs.h) count as one name while issuers
// are looked up and matched. Revocation is not part of a build: callers check the chain against
// the revocation store afterwards. Requires OpenSSL start-up. Threads: one store context per build
// on one thread; a filled store serves several threads.

// libcrypto's purposes (X509_PURPOSE_*).
inline constexpr std::int32_t kSMIMESigningPurpose = 4;
inline constexpr std::int32_t kAnyPurpose = 7;

// X509_STORE_CTX_init over the store, the certificate and the untrusted certificates (null for
// none); X509_STORE_CTX_init_Failed when it fails.
void InitStoreContext(X509_STORE_CTX* context, X509_STORE* store, X509* certificate,
                      stack_st_X509* untrusted);
// X509_STORE_CTX_cleanup.
void CleanupStoreContext(X509_STORE_CTX* context) noexcept;
// X509_verify_cert; a result of 0 or less raises the class of the context's error
// (ThrowX509VerifyError).
void VerifyInStoreContext(X509_STORE_CTX* context);
// Raises X509VerifyError<code> for 2 to 32 and 50, X509VerifyGenericError(code) for any other.
[[noreturn]] void ThrowX509VerifyError(std::int32_t code);
// libcrypto's words for a verification error code ("unable to get local issuer certificate"), for
// messages to people.
CopiedUString<UTF8> X509VerifyErrorText(std::int32_t code);

// The verified chain of the certificate:
// 1. No store: NoTrustedCertificates.
// 2. The equivalent name pairs are read first, so their failure (CreateX509Failed) reaches the
//    caller as itself.
// 3. The store gets the issuer hooks GetIssuerWithEquivalents and CheckIssuedWithEquivalents
//    (set once and kept; with no pairs the look-up is libcrypto's own and the check is
//    X509_check_issued, which also refuses an issuer whose key usage forbids signing
//    certificates).
// 4. A store context over the store, the certificate and the untrusted certificates, with the
//    purpose; libcrypto's failure raises its verification class (X509VerifyError<N>). Validity
//    periods count unless the store's verify callback is TolerateTimesCallback.
// 5. The chain, each certificate with a reference of its own; the context is cleaned up on every
//    path.
AutoX509Stack BuildCertificateChain(X509_STORE* store, X509* certificate, stack_st_X509* untrusted,
                                    std::int32_t purpose);

// The store's issuer look-up: libcrypto's own (X509_STORE_CTX_get1_issuer) first; when it finds
// nothing, the first store certificate whose subject is equivalent to the certificate's issuer
// name and that the context's issuer check accepts. 1 with a new reference in `issuer`, 0 for
// none, below 0 for libcrypto's error.
int GetIssuerWithEquivalents(X509** issuer, X509_STORE_CTX* context, X509* certificate) noexcept;
// The store's issuer check: 1 when `issuer` issued `certificate`, else 0.
// 1. When the issuer's subject differs from the certificate's issuer name byte for byte but is
//    equivalent, a copy of the certificate naming the issuer's subject is checked in its place.
// 2. X509_check_issued; no error gives 1.
// 3. An authority key identifier whose issuer and serial do not match (31) is looked at again:
//    when its first directory name is equivalent to the issuer's own issuer name, its serial (if
//    any) equals the issuer's serial, its key identifier (if any) equals the issuer's subject key
//    identifier (if any) and the issuer may sign certificates (key usage), the result is 1.
// 4. Anything else, and any failure inside, gives 0.
int CheckIssuedWithEquivalents(X509_STORE_CTX* context, X509* certificate, X509* issuer) noexcept;

// A store verify callback that tolerates certificate times: a passed check stays passed, a failed
// one passes when the context's error is 9 (not yet valid) or 10 (expired); any other failure
// stays. Signed content (mastheads, file lists) outlives its signers' certificates, so stores of
// signature policies take it; revocation is how a signer is withdrawn.
int TolerateTimesCallback(int passed, X509_STORE_CTX* context) noexcept;

// The chain's root (last), the certificate below it and the one two below it (borrowed); null
// when the chain is too short or empty.
X509* ChainRootCertificate(const stack_st_X509* chain) noexcept;
X509* ChainCertificateBelowRoot(const stack_st_X509* chain) noexcept;
X509* ChainCertificateTwoBelowRoot(const stack_st_X509* chain) noexcept;
