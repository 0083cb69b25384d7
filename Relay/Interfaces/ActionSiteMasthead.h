#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/ClientCertificatePolicy.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The action-site masthead as the components that serve and notify see it: the values of the
// record last accepted, and the choice of client credentials that the masthead makes for the parent
// requester (UseCurrentClientCertificate: true when the masthead asks for TLS 1.2,
// "x-vyd-require-tls12" non-zero; false the legacy files). The relay's MastheadState implements it.
// Ownership: borrowed; the owner outlives every user. Threads: any thread at once; no function
// calls back into its caller.
class ActionSiteMasthead : public ClientCertificatePolicy {
 public:
  virtual ~ActionSiteMasthead() = default;
  // Reads the masthead's file again when it changed since the last reading. Raises the reading's
  // failures; the last accepted record stays then.
  virtual void Load() = 0;
  // The masthead's gather URL, "" while there is none.
  virtual CopiedUString<UTF8> GetGatherURL() = 0;
  // "x-plomet-site-serial-number", 0 when absent or not a number.
  virtual std::uint32_t SerialNumber() = 0;
  // "x-vyd-minimum-supported-relay-level", "" when the masthead has none. Reads the masthead's
  // file again when it changed.
  virtual CopiedUString<UTF8> MinimumSupportedRelayLevel() = 0;
};
