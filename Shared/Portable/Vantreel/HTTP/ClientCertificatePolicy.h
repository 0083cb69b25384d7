#pragma once

// Which client credentials a requester presents over HTTPS. The relay's action-site masthead
// implements it.
// Ownership: borrowed; the implementation outlives every requester given it. Threads: any thread
// at once; asked once per request, before its connection is set up.
class ClientCertificatePolicy {
 public:
  virtual ~ClientCertificatePolicy() = default;
  // True: the current client certificate files, and TLS 1.2 where a caller asks for the TLS
  // policy; false: the legacy pair first.
  virtual bool UseCurrentClientCertificate() = 0;
};
