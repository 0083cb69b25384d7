#include "Relay/RelayHTTPServer.h"

#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

std::uint64_t RelayHTTPServer::CertificateComputerID(AcceptedSocket& connection) {
  return CertificateComputerID(connection.PeerCertificate().Get());
}

std::uint64_t RelayHTTPServer::CertificateComputerID(X509* certificate) {
  return ParseUInt64(FindSubjectNameField(certificate, kSubjectComputerIDPrefix).Text());
}
