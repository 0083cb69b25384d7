/*
 * Checks at start-up that the linked libcrypto is usable and, on request, loads its FIPS provider.
 * LoadCryptoLibrary chooses the module directory, makes it the provider search path, runs the
 * probe and records a base name if the result still says loaded. The result record carries
 * failures back to the caller, and the recorded name is the one piece of state kept between calls.
 */
#include "Shared/Portable/Vantreel/OpenSSL/crypto_wrapper.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kBaseName = "libVYDcrypto";
constexpr const char* kFIPSBaseName = "libVYDcryptoFIPS";
constexpr const char* kLoadFailedMessage = "LoadLibrary failed.";

void FailLoad(CryptoLibraryLoadResult& result, std::string path) {
  ERR_clear_error();
  result.kind = CryptoLibraryLoadResult::kCryptoLibraryLoadFailed;
  result.libraryPath = std::move(path);
  result.message = kLoadFailedMessage;
}

}  // namespace

void ProbeLinkedCryptoLibrary(CryptoLibraryLoadResult& result, bool fipsRequested,
                              const std::string& moduleDirectory) {
  if (OpenSSL_version_num() < 0x30000000UL) {
    FailLoad(result, "libcrypto.so.3");
    return;
  }
  if (!fipsRequested) {
    return;
  }
  const std::string fipsModule = moduleDirectory + "/fips.so";
  // The null context is libcrypto's default one, whose search path LoadCryptoLibrary has already
  // set.
  OSSL_PROVIDER* fips = OSSL_PROVIDER_load(nullptr, "fips");
  if (fips == nullptr) {
    FailLoad(result, fipsModule);
    return;
  }
  // The FIPS provider has no key encoders or decoders; "base" supplies them. If it is missing,
  // "fips" is unloaded so that a failed probe leaves neither behind.
  if (OSSL_PROVIDER_load(nullptr, "base") == nullptr) {
    OSSL_PROVIDER_unload(fips);
    FailLoad(result, fipsModule);
  }
}

namespace {

// Points to string literals, so a pointer handed out earlier stays valid after a later load.
std::atomic<const char*> loadedBaseName{""};

}  // namespace

std::string CryptoModuleDirectory(const char* directory) {
  const char* environment = std::getenv("VYD_LIBPATH");
  std::string chosen;
  if (environment != nullptr && *environment != '\0') {
    chosen = environment;
  } else if (directory != nullptr && *directory != '\0') {
    chosen = directory;
  } else {
    chosen = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
  }
  // The size check keeps the root directory: "/opt/modules/" loses its slash, "/" does not.
  if (chosen.size() > 1 && chosen.back() == '/') {
    chosen.pop_back();
  }
  return chosen;
}

void LoadCryptoLibrary(CryptoLibraryLoadResult& result, bool fipsRequested, const char* directory,
                       CryptoLibraryProbe probe) {
  // Cleared before anything can fail, so a failed load never reports the name of an earlier one.
  loadedBaseName.store("");
  result = CryptoLibraryLoadResult();
  const std::string moduleDirectory = CryptoModuleDirectory(directory);
  if (OSSL_PROVIDER_set_default_search_path(nullptr, moduleDirectory.c_str()) != 1) {
    FailLoad(result, moduleDirectory);
    return;
  }
  probe(result, fipsRequested, moduleDirectory);
  if (result.kind == CryptoLibraryLoadResult::kCryptoLibraryLoaded) {
    loadedBaseName.store(fipsRequested ? kFIPSBaseName : kBaseName);
  }
}

const char* CryptoLibraryBaseName() { return loadedBaseName.load(); }
