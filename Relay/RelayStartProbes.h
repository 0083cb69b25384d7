#pragma once
#include <cstdint>
#include <functional>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The platform that the run starts and checks before it makes any component: the socket layer, the
// crypto library and SQLite's thread safety. SystemStartProbes is the relay's, over the
// foundation's functions; tests give their own.
// Ownership: borrowed by the run, which it outlives. Threads: the service thread.
class RelayStartProbes {
 public:
  virtual ~RelayStartProbes() = default;
  // Starts the socket layer: one attempt, then up to `retries` more, `intervalMilliseconds` apart,
  // given up once `stopTest` answers true (SocketSystem::Start). Answers whether it started.
  virtual bool StartSockets(std::int32_t retries, std::int32_t intervalMilliseconds,
                            const std::function<bool()>& stopTest) = 0;
  // The socket layer's status after a failed start: "Error with error code 111".
  virtual CopiedUString<UTF8> SocketStatusText() = 0;
  // Starts the crypto library, in FIPS mode when asked (InitializeOpenSSL); raises its failures.
  virtual void StartCryptoLibrary(bool fipsRequested) = 0;
  virtual bool IsSQLiteThreadSafe() = 0;
};
