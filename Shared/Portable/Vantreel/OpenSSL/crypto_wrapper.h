#pragma once
#include <cstdint>
#include <string>

// The crypto-library check of start-up. The relay links libcrypto 3 directly (one libcrypto for
// libssl, libcurl and the relay): nothing is loaded at run time and no entry point is looked up.
// What stays of the loader is its result record, its kinds and messages, the base names that the
// start-up lines report, and the choice of a directory: the directory of OpenSSL's provider
// modules (where the "fips" provider is looked for).
// Threads: called only by OpenSSL start-up, under its lock.

// The outcome of LoadCryptoLibrary, filled by it (kind first set to kCryptoLibraryLoaded).
struct CryptoLibraryLoadResult {
  static constexpr std::int32_t kCryptoLibraryLoaded = 0;
  // The linked libcrypto is older than 3.0, or the FIPS provider does not load.
  static constexpr std::int32_t kCryptoLibraryLoadFailed = 1;
  // An entry point is missing (never reported here: nothing is looked up).
  static constexpr std::int32_t kCryptoFunctionMissing = 2;
  // The library did not unload (never reported here: nothing is unloaded).
  static constexpr std::int32_t kCryptoLibraryUnloadFailed = 3;

  std::int32_t kind = kCryptoLibraryLoaded;
  // Kind 2: the missing entry point's name (static text).
  const char* missingName = nullptr;
  // Kinds 1 and 2: the library or module that was tried ("libcrypto.so.3", or the FIPS
  // provider's path "<module directory>/fips.so").
  std::string libraryPath;
  // Kind 1: "LoadLibrary failed." (static text).
  const char* message = nullptr;
};

// The provider-module directory for a load: VYD_LIBPATH when it is set and not empty (the exact
// name, case included), else `directory` when it is given and not empty, else OpenSSL's own
// module directory; one trailing '/' is dropped.
std::string CryptoModuleDirectory(const char* directory);


// "libVYDcryptoFIPS" after a successful load for FIPS, "libVYDcrypto" after one without, "" before
// any (static texts).
const char* CryptoLibraryBaseName();

// What checks the library for LoadCryptoLibrary: given the module directory already made OpenSSL's
// provider search path, it fills the result (kind 0 means usable). Tests give probes that report
// each kind.
using CryptoLibraryProbe = void (*)(CryptoLibraryLoadResult& result, bool fipsRequested,
                                    const std::string& moduleDirectory);

// The library's own probe: the linked libcrypto must be 3.0 or later (else kind 1,
// "libcrypto.so.3"); with fipsRequested the "fips" and "base" providers are loaded (else kind 1,
// "<module directory>/fips.so", and neither stays loaded).
void ProbeLinkedCryptoLibrary(CryptoLibraryLoadResult& result, bool fipsRequested,
                              const std::string& moduleDirectory);

// Forgets the library recorded by an earlier load, makes the module directory OpenSSL's search
// path for providers and runs the probe. On kind 0 the base name is recorded. Raises nothing but
// std::bad_alloc (and what a test's probe raises); errors that libcrypto queued for a failed probe
// are cleared.
void LoadCryptoLibrary(CryptoLibraryLoadResult& result, bool fipsRequested, const char* directory,
                       CryptoLibraryProbe probe = &ProbeLinkedCryptoLibrary);
