/*
 * Answers each start probe with one call into the foundation's socket, OpenSSL or SQLite layer,
 * passing arguments and results through unchanged, so code that takes a RelayStartProbes can run
 * on another implementation instead.
 */
#include "Relay/SystemStartProbes.h"

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"

bool SystemStartProbes::StartSockets(std::int32_t retries, std::int32_t intervalMilliseconds,
                                     const std::function<bool()>& stopTest) {
  return StartSocketSystem(retries, intervalMilliseconds, stopTest);
}

CopiedUString<UTF8> SystemStartProbes::SocketStatusText() { return SocketSystemStatusText(); }

void SystemStartProbes::StartCryptoLibrary(bool fipsRequested) { InitializeOpenSSL(fipsRequested); }

bool SystemStartProbes::IsSQLiteThreadSafe() { return SQLite::IsThreadSafe(); }
