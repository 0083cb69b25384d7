#pragma once
#include "Relay/RelayStartProbes.h"

// The relay's start probes: the foundation's socket layer (StartSocketSystem), OpenSSL start-up
// (InitializeOpenSSL without a location) and SQLite's own answer (SQLite::IsThreadSafe).
// Ownership: holds nothing. Threads: the service thread.
class SystemStartProbes : public RelayStartProbes {
 public:
  bool StartSockets(std::int32_t retries, std::int32_t intervalMilliseconds,
                    const std::function<bool()>& stopTest) override;
  CopiedUString<UTF8> SocketStatusText() override;
  void StartCryptoLibrary(bool fipsRequested) override;
  bool IsSQLiteThreadSafe() override;
};
