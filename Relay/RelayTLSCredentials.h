#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/ClientCredentials.h"

// The relay's own TLS credentials, which its HTTPS server presents: the local client's certificate,
// the CA certificate that issued it and the client's private key, all from the client's key
// storage folder. The key file is protected at rest; its plain bytes exist only while it is read,
// and are wiped when released.

// Reads the three files into `credentials` and answers true, or writes on critical the first
// problem, leaves `credentials` empty and answers false. In this order: a missing certificate file
// ("No client certificate exists at {path}"), key file ("No client private key exists at {path}")
// or CA certificate file ("No client CA certificate exists at {path}"); then a certificate that
// cannot be read ("Error reading client certificate file: {text}"), a key that cannot be
// unprotected or read ("Error reading client private key file: {text}") and a CA certificate that
// cannot be read ("Error reading client CA certificate file: {text}"). OpenSSL must have started.
bool LoadRelayTLSCredentials(const FileLocation& certificateFile, const FileLocation& keyFile,
                             const FileLocation& caCertificateFile, ClientCredentials& credentials);

// The credentials that the relay's server start chooses and loads, with the chain file that the
// server's TLS context reads: a new file (prefix "tarvok", mode 0600) in the temporary folder of
// the state root holding the client certificate's PEM text followed by the CA certificate's. The
// chain file exists from construction, empty unless the credentials were loaded, and is deleted
// when the object goes, on every way out of the server start.
// Ownership: owns the chain file and the objects. Threads: the service thread.
class RelayTLSCredentials {
 public:
  // Chooses the pair of certificate files: the current ones ("__ClientCertificate.crt",
  // "__ClientCACertificate.crt") when `useCurrentClientCertificate`, else the legacy ones
  // ("__ClientCertLegacy.crt", "__ClientCACertLegacy.crt") when both exist, which is said on debug
  // ("Using legacy client and client CA certificates for authenticating relay HTTPS server."),
  // else the current ones after the debug line "Legacy client or client CA certificate does not
  // exist, using main certificate for authenticating relay HTTPS server."; the key is
  // "__EncryptedClientKey.pvk" either way. Then LoadRelayTLSCredentials, and on success the chain
  // file is written. Raises the failures of making and writing the chain file.
  explicit RelayTLSCredentials(bool useCurrentClientCertificate);
  RelayTLSCredentials(const RelayTLSCredentials&) = delete;
  RelayTLSCredentials& operator=(const RelayTLSCredentials&) = delete;

  bool IsLoaded() const noexcept { return loaded_; }
  const FileLocation& ChainFile() const noexcept { return chainFile_.Location(); }

  // A server context from the chain file and the key, with TLS 1.2 as its lowest version when
  // `requireTLS12` (CreateTLSContextFromCertificateFiles). Only when loaded (RequirementFailure
  // otherwise). OpenSSLError when libssl refuses the certificates or the key (a certificate signed
  // with SHA-1 is refused at the default security level).
  AutoSSL_CTX CreateTLSContext(bool requireTLS12) const;

 private:
  TemporaryFileLocation chainFile_;
  ClientCredentials credentials_;
  bool loaded_ = false;
};
