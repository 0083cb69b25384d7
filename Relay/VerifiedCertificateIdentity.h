#pragma once
#include "Relay/Interfaces/ClientCertificateIdentity.h"

// The computer a connection's client certificate names, once the handshake verified it
// (RelayHTTPServer::CertificateComputerID); none for a connection without a verified certificate.
// Holds nothing. Threads: any request thread.
class VerifiedCertificateIdentity : public ClientCertificateIdentity {
 public:
  std::optional<std::uint64_t> CertificateComputerID(AcceptedSocket& connection) override;
};
