#pragma once
#include <cstdint>
#include <optional>

class AcceptedSocket;

// The computer that a connection's verified client certificate names. The run sequence's
// VerifiedCertificateIdentity implements it.
// Ownership: borrowed; the owner outlives the plug-ins. Threads: any request thread at once.
class ClientCertificateIdentity {
 public:
  virtual ~ClientCertificateIdentity() = default;
  // The ComputerID in the connection's verified client certificate, none without one.
  virtual std::optional<std::uint64_t> CertificateComputerID(AcceptedSocket& connection) = 0;
};
