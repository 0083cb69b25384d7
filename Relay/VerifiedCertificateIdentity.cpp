/*
 * Asks the HTTP server code for a connection's computer ID only once its certificate state is
 * verified; other states give none.
 */
#include "Relay/VerifiedCertificateIdentity.h"

#include "Relay/RelayHTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"

std::optional<std::uint64_t> VerifiedCertificateIdentity::CertificateComputerID(
    AcceptedSocket& connection) {
  if (connection.ClientCertificateState() != AcceptedSocket::kCertificateVerified) {
    return std::nullopt;
  }
  return RelayHTTPServer::CertificateComputerID(connection);
}
