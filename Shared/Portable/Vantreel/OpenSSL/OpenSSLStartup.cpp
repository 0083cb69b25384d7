/*
 * Brings libcrypto and libssl up under one lock and answers questions about their state.
 * InitializeOpenSSL resolves the directory, loads the library, initialises it, sets the flag and
 * only then settles the FIPS mode, so a failure before the flag leaves start-up to be repeated.
 * The mode is not stored here: it is read from libcrypto's default properties each time. The
 * version and library name queries check the flag before they ask libcrypto or the wrapper.
 */
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/ExceptionCapture.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/OpenSSL/EquivalentNamePairs.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/crypto_wrapper.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"

namespace {

// Never destroyed: threads that hash while the process ends still find it.
Mutex& StateLock() {
  // Made at the first call, so it also works for callers that run while other statics are still
  // being constructed.
  static Mutex* lock = new Mutex;
  return *lock;
}

// Set once, under the state lock, never cleared.
std::atomic<bool> initialized{false};

bool FIPSPropertyEnabled() { return EVP_default_properties_is_fips_enabled(nullptr) != 0; }

void RaiseLoadFailure(const CryptoLibraryLoadResult& result) {
  switch (result.kind) {
    case CryptoLibraryLoadResult::kCryptoLibraryLoaded:
      return;
    case CryptoLibraryLoadResult::kCryptoFunctionMissing:
      throw Crypto_wrapper_load_function_Failed(result.missingName, result.libraryPath);
    case CryptoLibraryLoadResult::kCryptoLibraryUnloadFailed:
      throw Crypto_wrapper_unload_library_Failed(result.libraryPath);
    // Takes the load failure and also any kind not listed above, so an unexpected result cannot
    // pass as success.
    default:
      throw Crypto_wrapper_load_library_Failed(
          result.libraryPath, UText<UTF8>(result.message != nullptr ? result.message : ""));
  }
}

void InitializeLibraries() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1) {
    throw OpenSSLError();
  }
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                              OPENSSL_INIT_ADD_ALL_DIGESTS,
                          nullptr) != 1) {
    throw OpenSSLError();
  }
  // RAND_status is asked before each poll, so a generator that is already seeded is not polled at
  // all.
  for (int attempt = 0; attempt < 3 && RAND_status() != 1; ++attempt) {
    RAND_poll();
  }
  RegisterExceptionCaptureOf<PKCS7SignatureVerifyFailed>();
}

}  // namespace

void InitializeOpenSSL(bool fipsRequested, const std::optional<FileLocation>& location,
                       CryptoLibraryProbe probe) {
  const CriticalSectionLock hold(StateLock());
  // The flag is tested under the lock, so a second thread waits for a running start-up to end and
  // then only compares modes.
  if (initialized.load()) {
    if (FIPSPropertyEnabled() == fipsRequested) {
      return;
    }
    throw VYD_FIPS_mode_set_Failed();
  }

  std::string directory;
  if (location.has_value()) {
    const std::uint32_t attributes = FileAttributes::Read(*location);
    if (attributes == FileAttributes::kMissing) {
      throw InvalidFileAttrs();
    }
    // The attributes are a set of bits, so the directory bit is masked out instead of comparing
    // the whole value.
    directory = ((attributes & FileAttributes::kDirectory) != 0 ? *location : location->Parent())
                    .Text()
                    .StdString();
  }
  CryptoLibraryLoadResult result;
  // Without a location null is passed, not an empty path. directory is declared outside the block
  // above so that its characters are still alive for this call.
  LoadCryptoLibrary(result, fipsRequested, location.has_value() ? directory.c_str() : nullptr,
                    probe);
  RaiseLoadFailure(result);

  InitializeLibraries();
  // RequireOpenSSLInitialized reads the flag without the lock, so other threads pass it from here
  // on, while the FIPS switch is still to come. IsOpenSSLFIPSMode takes the lock and therefore
  // waits until the switch has finished.
  initialized.store(true);
  ASN1_STRING_set_default_mask_asc("default");

  // Equal modes need no switch, and the name pairs are not read then. A request of true against a
  // current false goes on to enable with 1, and false against true with 0.
  if (FIPSPropertyEnabled() == fipsRequested) {
    return;
  }
  if (EVP_default_properties_enable_fips(nullptr, fipsRequested ? 1 : 0) == 1) {
    // Called with the flag already set, so code that checks for start-up does not throw, and with
    // the state lock still held.
    EquivalentNamePairs::Instance();
    return;
  }
  const VYD_FIPS_mode_set_Failed failure;  // takes the reasons before the next call
  EVP_default_properties_enable_fips(nullptr, 0);
  throw failure;
}

bool IsOpenSSLInitialized() { return initialized.load(); }

void RequireOpenSSLInitialized() {
  if (!initialized.load()) {
    throw OpenSSLNotInitialized();
  }
}

bool IsOpenSSLFIPSMode() {
  // The flag and the property are read under one lock, so the answer cannot mix states from before
  // and after a start-up.
  const CriticalSectionLock hold(StateLock());
  return initialized.load() && FIPSPropertyEnabled();
}

UText<UTF8> LoadedCryptoLibraryName() {
  RequireOpenSSLInitialized();
  const CriticalSectionLock hold(StateLock());
  return UText<UTF8>(CryptoLibraryBaseName());
}

UText<UTF8> OpenSSLVersionText() {
  RequireOpenSSLInitialized();
  return UText<UTF8>(OpenSSL_version(OPENSSL_VERSION));
}
