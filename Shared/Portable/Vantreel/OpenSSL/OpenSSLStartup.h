#pragma once
#include <optional>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/crypto_wrapper.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// OpenSSL start-up, once per process, and the questions about it. The relay run sequence starts
// OpenSSL before it builds any component; every operation that uses OpenSSL first calls
// RequireOpenSSLInitialized. The FIPS mode chosen by the first start-up that gets past the library
// check is the mode of the process: a later request for the other mode is refused, never applied.
// OpenSSL 3 locks, frees thread state and cleans up at exit by itself.
// Threads: any thread; one re-entrant lock serialises start-up and the queries.

// Starts OpenSSL, or checks a completed start-up against the request:
// 1. Completed before: returns when the FIPS mode equals the request, else raises
//    VYD_FIPS_mode_set_Failed at once (the mode stays).
// 2. The directory: none without a location; a location that does not exist raises
//    InvalidFileAttrs (without location); a directory is taken as it is, a file gives its parent.
// 3. LoadCryptoLibrary (crypto_wrapper.h) with the probe: kind 1 raises
//    Crypto_wrapper_load_library_Failed ("Dynamic library failed to load (<path>): LoadLibrary
//    failed."), 2 Crypto_wrapper_load_function_Failed, 3 Crypto_wrapper_unload_library_Failed; the
//    process stays uninitialised and a later call starts over.
// 4. libssl and libcrypto with their error texts, ciphers and digests (OpenSSLError on failure);
//    the random generator polled up to three times while it reports itself unseeded; the capture
//    of PKCS7SignatureVerifyFailed registered. From here on IsOpenSSLInitialized is true.
// 5. The default mask of ASN.1 strings is "default".
// 6. FIPS mode is switched (the "fips=yes" default property) when it differs from the request. A
//    failed switch raises VYD_FIPS_mode_set_Failed with libcrypto's reasons, after FIPS mode was
//    turned off: the process stays initialised, outside FIPS mode.
// 7. After a switch that succeeded, the equivalent name pairs are read (EquivalentNamePairs.h);
//    their failure (CreateX509Failed) is raised from here, and their next use reads them again.
// The relay passes no location, so the provider directory is VYD_LIBPATH's or OpenSSL's own, and
// the library's own probe; tests give probes that report each kind of failure.
void InitializeOpenSSL(bool fipsRequested,
                       const std::optional<FileLocation>& location = std::nullopt,
                       CryptoLibraryProbe probe = &ProbeLinkedCryptoLibrary);

// Whether start-up got past step 4.
bool IsOpenSSLInitialized();
// Raises OpenSSLNotInitialized unless IsOpenSSLInitialized.
void RequireOpenSSLInitialized();
// False before start-up; then whether libcrypto fetches with "fips=yes".
bool IsOpenSSLFIPSMode();
// "libVYDcrypto", or "libVYDcryptoFIPS" in FIPS mode (the start-up line's words); raises
// OpenSSLNotInitialized before start-up.
UText<UTF8> LoadedCryptoLibraryName();
// libcrypto's version text ("OpenSSL 3.0.x ..."); raises OpenSSLNotInitialized before start-up.
UText<UTF8> OpenSSLVersionText();
