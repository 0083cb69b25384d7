/*
 * Builds and verifies certificate chains in which an issuer may also be found under an equivalent
 * name. BuildCertificateChain installs two hooks in the store, initialises a context from it,
 * verifies, and returns a chain with its own references. During verification libcrypto calls
 * GetIssuerWithEquivalents to find an issuer and CheckIssuedWithEquivalents to test a candidate;
 * both report exceptions as no match. Verification failures become exceptions whose class depends
 * on the error code. The remaining functions pick certificates by position from a finished chain.
 */
#include "Shared/Portable/Vantreel/OpenSSL/CertificateChains.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/OpenSSL/EquivalentNamePairs.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509NameComparison.h"

namespace {

template <std::int32_t N>
[[noreturn]] void ThrowVerifyError() {
  throw X509VerifyError<N>();
}

// Turns a run-time code into a compile-time exception class: offset 0 gives the thrower of code 2,
// offset 30 that of code 32.
template <std::int32_t... Offsets>
constexpr auto VerifyErrorThrowers(std::integer_sequence<std::int32_t, Offsets...>) {
  return std::array<void (*)(), sizeof...(Offsets)>{&ThrowVerifyError<Offsets + 2>...};
}

// The throwers of the codes 2 to 32, by code - 2.
constexpr auto kVerifyErrorThrowers =
    VerifyErrorThrowers(std::make_integer_sequence<std::int32_t, 31>());

// A store context for one build: cleaned up and freed on every path.
class StoreContext {
 public:
  StoreContext() : context_(X509_STORE_CTX_new()) {
    if (context_ == nullptr) {
      throw X509_STORE_CTX_init_Failed();
    }
  }
  ~StoreContext() {
    CleanupStoreContext(context_);
    X509_STORE_CTX_free(context_);
  }
  StoreContext(const StoreContext&) = delete;
  StoreContext& operator=(const StoreContext&) = delete;
  X509_STORE_CTX* Get() const noexcept { return context_; }

 private:
  X509_STORE_CTX* context_;
};

// The first directory name among the general names, or null.
const X509_NAME* FirstDirectoryName(const GENERAL_NAMES* names) {
  const int count = names != nullptr ? sk_GENERAL_NAME_num(names) : 0;
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // The name is a union, and directoryName is its valid member for this type alone.
    if (name->type == GEN_DIRNAME) {
      return name->d.directoryName;
    }
  }
  return nullptr;
}

// Whether the certificate's authority key identifier names the issuer once equivalent names
// count: its first directory name equivalent to the issuer's issuer name, its serial and key
// identifier (when present) the issuer's, and the issuer allowed to sign certificates.
bool AuthorityNamesIssuerWithEquivalents(X509* certificate, X509* issuer) {
  // An authority key identifier identifies the issuer's certificate by that certificate's own
  // issuer and serial, hence the comparison with the issuer's issuer name and not its subject.
  const X509_NAME* directoryName = FirstDirectoryName(X509_get0_authority_issuer(certificate));
  if (directoryName == nullptr ||
      CompareX509NamesWithEquivalents(directoryName, X509_get_issuer_name(issuer)) != 0) {
    return false;
  }
  const ASN1_INTEGER* serial = X509_get0_authority_serial(certificate);
  if (serial != nullptr && ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(issuer)) != 0) {
    return false;
  }
  const ASN1_OCTET_STRING* keyIdentifier = X509_get0_authority_key_id(certificate);
  const ASN1_OCTET_STRING* issuerKeyIdentifier = X509_get0_subject_key_id(issuer);
  if (keyIdentifier != nullptr && issuerKeyIdentifier != nullptr &&
      ASN1_OCTET_STRING_cmp(keyIdentifier, issuerKeyIdentifier) != 0) {
    return false;
  }
  // X509_get_key_usage returns all bits set when the extension is absent, so an issuer without key
  // usage passes.
  return (X509_get_key_usage(issuer) & KU_KEY_CERT_SIGN) != 0;
}

void InstallIssuerHooks(X509_STORE* store) {
  // Writes just when the hook differs, so a store that already has the hooks is not modified
  // again.
  if (X509_STORE_get_get_issuer(store) != &GetIssuerWithEquivalents) {
    X509_STORE_set_get_issuer(store, &GetIssuerWithEquivalents);
  }
  if (X509_STORE_get_check_issued(store) != &CheckIssuedWithEquivalents) {
    X509_STORE_set_check_issued(store, &CheckIssuedWithEquivalents);
  }
}

}  // namespace

void InitStoreContext(X509_STORE_CTX* context, X509_STORE* store, X509* certificate,
                      stack_st_X509* untrusted) {
  RequirePositive<X509_STORE_CTX_init_Failed>(
      X509_STORE_CTX_init(context, store, certificate, untrusted));
}

void CleanupStoreContext(X509_STORE_CTX* context) noexcept { X509_STORE_CTX_cleanup(context); }

CopiedUString<UTF8> X509VerifyErrorText(std::int32_t code) {
  const char* const text = X509_verify_cert_error_string(code);
  return CopiedUString<UTF8>(std::string(text != nullptr ? text : "unknown verification error"));
}

void VerifyInStoreContext(X509_STORE_CTX* context) {
  // Both 0 (verification failed) and a negative result (it could not be carried out) raise.
  if (X509_verify_cert(context) <= 0) {
    ThrowX509VerifyError(X509_STORE_CTX_get_error(context));
  }
}

void ThrowX509VerifyError(std::int32_t code) {
  // Code 2 uses index 0 and code 32 index 30; 1, 33 and other codes outside the range, except 50,
  // end in the generic error.
  if (code >= 2 && code <= 32) {
    kVerifyErrorThrowers[static_cast<std::size_t>(code - 2)]();
  }
  if (code == 50) {
    throw X509VerifyError<50>();
  }
  throw X509VerifyGenericError(code);
}

AutoX509Stack BuildCertificateChain(X509_STORE* store, X509* certificate, stack_st_X509* untrusted,
                                    std::int32_t purpose) {
  if (store == nullptr) {
    throw NoTrustedCertificates();
  }
  // An exception from loading the pairs can leave from here; inside the hooks it would be reported
  // as a missing issuer.
  EquivalentNamePairs::Instance();
  // Must precede InitStoreContext, because X509_STORE_CTX_init copies the store's callbacks into
  // the context.
  InstallIssuerHooks(store);
  const StoreContext context;
  InitStoreContext(context.Get(), store, certificate, untrusted);
  X509_STORE_CTX_set_purpose(context.Get(), purpose);
  VerifyInStoreContext(context.Get());
  // get1 returns a stack with its own references, so the chain outlives the context.
  AutoX509Stack chain(X509_STORE_CTX_get1_chain(context.Get()));
  if (!chain) {
    throw std::bad_alloc();
  }
  return chain;
}

// Libcrypto's own look-up goes first, and its match or error is returned as is. On 0 the store is
// scanned for a certificate whose subject is equivalent to the wanted issuer name. A result of 1
// hands the caller a reference on the issuer.
int GetIssuerWithEquivalents(X509** issuer, X509_STORE_CTX* context, X509* certificate) noexcept {
  const int found = X509_STORE_CTX_get1_issuer(issuer, context, certificate);
  if (found != 0) {
    return found;
  }
  try {
    const std::shared_ptr<const EquivalentNamePairs> pairs = EquivalentNamePairs::Instance();
    if (pairs->Count() == 0) {
      return 0;
    }
    X509_STORE* store = X509_STORE_CTX_get0_store(context);
    // This is the check the context took from the store, so after InstallIssuerHooks it is
    // CheckIssuedWithEquivalents.
    const X509_STORE_CTX_check_issued_fn checkIssued = X509_STORE_CTX_get_check_issued(context);
    const X509_NAME* wanted = X509_get_issuer_name(certificate);
    X509* candidate = nullptr;
    if (store == nullptr || X509_STORE_lock(store) != 1) {
      return 0;
    }
    const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; candidate == nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
      X509* stored = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (stored == nullptr) {
        continue;
      }
      const X509_NAME* subject = X509_get_subject_name(stored);
      // Identical names are skipped, as the look-up above has covered them. The up-ref stands last
      // so that a rejected candidate gains no reference, and it happens under the lock, while the
      // store still holds the certificate.
      if (X509_NAME_cmp(subject, wanted) != 0 && pairs->AreEquivalent(subject, wanted) &&
          checkIssued(context, certificate, stored) == 1 && X509_up_ref(stored) == 1) {
        candidate = stored;
      }
    }
    X509_STORE_unlock(store);
    if (candidate == nullptr) {
      return 0;
    }
    *issuer = candidate;
    return 1;
  } catch (const std::exception&) {
    // Libcrypto's C code is the caller, so no exception may pass; 0 means no issuer found.
    return 0;
  }
}

int CheckIssuedWithEquivalents(X509_STORE_CTX* context, X509* certificate, X509* issuer) noexcept {
  (void)context;
  try {
    const X509_NAME* issuerSubject = X509_get_subject_name(issuer);
    AutoX509 renamed;
    X509* checked = certificate;
    if (X509_NAME_cmp(issuerSubject, X509_get_issuer_name(certificate)) != 0 &&
        CompareX509NamesWithEquivalents(issuerSubject, X509_get_issuer_name(certificate)) == 0) {
      // X509_check_issued compares names exactly. If the certificate names issuer A and the
      // candidate's subject is an equivalent B, a copy with issuer B gets past that comparison to
      // the remaining checks. The copy serves this check alone and is freed on return.
      renamed = DuplicateX509(certificate);
      SetX509IssuerName(renamed.Get(), const_cast<X509_NAME*>(issuerSubject));
      checked = renamed.Get();
    }
    const int result = X509_check_issued(issuer, checked);
    if (result == X509_V_OK) {
      return 1;
    }
    // The renamed copy still carries the old name in its authority key identifier, which can cause
    // this mismatch. X509_check_issued stops there, so the helper compares name, serial and key
    // identifier itself and also tests the key usage that was not reached.
    if (result == X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH &&
        AuthorityNamesIssuerWithEquivalents(certificate, issuer)) {
      return 1;
    }
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// A verify callback: returning 1 lets verification go on, 0 stops it. An expired or not yet valid
// certificate is let through, while other errors still fail. BuildCertificateChain does not set
// it.
int TolerateTimesCallback(int passed, X509_STORE_CTX* context) noexcept {
  if (passed > 0) {
    return passed;
  }
  const int error = X509_STORE_CTX_get_error(context);
  return error == X509_V_ERR_CERT_NOT_YET_VALID || error == X509_V_ERR_CERT_HAS_EXPIRED ? 1 : 0;
}

// Chains run from the leaf at index 0 to the root at the end. With three certificates the root is
// index 2; a lone certificate counts as the root. The pointer is borrowed from the chain.
X509* ChainRootCertificate(const stack_st_X509* chain) noexcept {
  const int count = chain != nullptr ? sk_X509_num(chain) : 0;
  return count >= 1 ? sk_X509_value(chain, count - 1) : nullptr;
}

// In a chain of three this is index 1; in a chain of two it is the leaf at index 0.
X509* ChainCertificateBelowRoot(const stack_st_X509* chain) noexcept {
  const int count = chain != nullptr ? sk_X509_num(chain) : 0;
  return count >= 2 ? sk_X509_value(chain, count - 2) : nullptr;
}

// In a chain of three this is the leaf, in a chain of four index 1; shorter chains give null.
X509* ChainCertificateTwoBelowRoot(const stack_st_X509* chain) noexcept {
  const int count = chain != nullptr ? sk_X509_num(chain) : 0;
  return count >= 3 ? sk_X509_value(chain, count - 3) : nullptr;
}
