#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"

class HTTPServerConfiguration;

// The TLS context that the HTTP server starts with, by its settings (TLS 1.2 as the lowest version
// when RequireTLS12):
// - UseSSLFlag: from the in-memory ServerCredentials when the file SSLCertificateFilePath does not
//   exist, else from that file with the key of SSLPrivateKeyFilePath (or the one stored along with
//   the certificate). A failure is logged on "critical" as "Cannot create the SSL context. ", then
//   "SSLCertificateFilePath must be set to a valid full path name or " when the file does not
//   exist, then "Private key must be stored along with the certificate or SSLPrivateKeyFilePath
//   must be set to a proper value.", and raised again.
// - else AllowSSLMixedMode: a new self-signed certificate "Tarvok Server" (a 4096-bit RSA key, made
//   at every start, kept in memory only; this takes seconds).
// - else none (an empty holder): every connection is plain HTTP.
// Raises what the context creation raises (OpenSSLError, OpenSSLNotInitialized before OpenSSL
// start-up). Threads: the service thread.
AutoSSL_CTX CreateServerTLSContext(const HTTPServerConfiguration& configuration);
