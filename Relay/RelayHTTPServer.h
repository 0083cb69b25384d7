#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

class AcceptedSocket;

// The relay's HTTP server: the client certificate of an authenticating relay's connections.
// Threads: the static operations run on any thread; the certificate is the caller's.
class RelayHTTPServer {
 public:
  // The computer ID of the connection's client certificate: the decimal number after "ComputerID:"
  // in the first "name" subject attribute that begins with it. Raises NotANumeral (no such
  // attribute, no certificate, or not a number) or NumeralTooLarge; the pump then closes the
  // connection unanswered.
  static std::uint64_t CertificateComputerID(AcceptedSocket& connection);
  // The same for a certificate.
  static std::uint64_t CertificateComputerID(X509* certificate);
};
